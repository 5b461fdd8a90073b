#pragma once

// A temporary directory for one test, removed with its content.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace pellion::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
  public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "pellion-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Creates a small file `name` in the directory.
    std::filesystem::path touch(const std::string& name) const { return touch_in(path_, name); }
    static std::filesystem::path touch_in(const std::filesystem::path& dir,
                                          const std::string& name) {
        std::ofstream(dir / name).put('x');
        return dir / name;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace pellion::testing

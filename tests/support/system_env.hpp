#pragma once

// The environment for the system's own programs a test starts (the print server and its tools,
// the X server, the sound server, xdotool, pdftoppm, a shell). Under AddressSanitizer the GL tests
// run with the sanitizer's runtime preloaded; handed on, it would judge those programs' own leaks
// at their exit and fail the test for memory that is not ours. Only our own programs keep it.

#include <string>
#include <vector>

extern char** environ;

namespace pellion::testing {

class SystemEnvironment {
  public:
    SystemEnvironment() {
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (entry.starts_with("LD_PRELOAD=")) continue;
            strings_.push_back(std::move(entry));
        }
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    SystemEnvironment(const SystemEnvironment&) = delete;
    SystemEnvironment& operator=(const SystemEnvironment&) = delete;

    char** envp() { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// True for a program of the system's (not one this tree builds).
inline bool is_system_program(const std::string& path) {
    return !path.starts_with("/") || path.starts_with("/usr/") || path.starts_with("/bin/") ||
           path.starts_with("/sbin/");
}

}  // namespace pellion::testing

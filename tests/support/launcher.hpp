#pragma once

// The launcher pellion-launch as the package installs it, made from deploy/pellion-launch.in
// with the station's binary of this build (tests that read the tree define PELLION_SOURCE_DIR).

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace pellion::testing {

// Writes the launcher into `dir` and returns its path; it reads the settings file that
// PELLION_SETTINGS_FILE names (else /etc/default/pellion).
inline std::filesystem::path write_launcher(const std::filesystem::path& dir,
                                            const std::string& binary) {
    std::string text = read_file(PELLION_SOURCE_DIR "/deploy/pellion-launch.in");
    for (auto [from, to] : {std::pair<std::string, std::string>{"@PELLION_BINARY@", binary},
                            {"@PELLION_SETTINGS_FILE@", "/etc/default/pellion"}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    }
    const std::filesystem::path path = dir / "pellion-launch";
    write_file(path, text);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

}  // namespace pellion::testing

#pragma once

// The station's own folders: its state folder (kept between runs) and the folder of its lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace pellion {

// Reads one environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> process_environment(const char* name);

// $PELLION_STATE_DIR, else $XDG_STATE_HOME/pellion, else ~/.local/state/pellion (the home
// folder from $HOME, else from the user database). Empty values count as unset, and the XDG
// value only when it is an absolute path, as the XDG base directory rules say.
Result<std::filesystem::path> choose_state_dir(const Environment& env = process_environment);

// $XDG_RUNTIME_DIR when it is set to an absolute path, else the state folder.
Result<std::filesystem::path> choose_lock_dir(const Environment& env = process_environment);

// Creates `dir` and any missing parents, each new level readable by its owner alone (0700).
// An existing folder is left as it is.
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace pellion

#pragma once

// The station's state folder (kept between runs): the journal, the seat's lock and, from the
// launcher, the log. It is made and checked with `create_private_dir` (core/private_file.hpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace pellion::core {

// Reads one environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> process_environment(const char* name);

// $PELLION_STATE_DIR, else $XDG_STATE_HOME/pellion, else ~/.local/state/pellion (the home
// folder from $HOME, else from the user database). Empty values count as unset, and the XDG
// value only when it is an absolute path, as the XDG base directory rules say.
Result<std::filesystem::path> choose_state_dir(const Environment& env = process_environment);

}  // namespace pellion::core

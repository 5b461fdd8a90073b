#pragma once

// Where the journal lives: the station's state folder. Free of SQLite and of the runtime, so
// that the command line can find the journal without either.

#include <filesystem>

#include "core/error.hpp"

namespace pellion::journal {

inline constexpr const char* kJournalFileName = "journal.sqlite3";

// The station's state folder: $PELLION_STATE_DIR, else $XDG_STATE_HOME/pellion, else
// ~/.local/state/pellion. Fails when none of them can be made out (no HOME).
core::Result<std::filesystem::path> state_dir();

}  // namespace pellion::journal

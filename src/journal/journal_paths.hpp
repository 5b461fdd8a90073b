#pragma once

// Where the journal lives: the station's state folder. Free of SQLite and of the runtime, so
// that the command line can find the journal without either.

#include <filesystem>

#include "core/error.hpp"
#include "models/journal_files.hpp"

namespace pellion::journal {

using models::kJournalFileName;

// The station's state folder: $PELLION_STATE_DIR, else $XDG_STATE_HOME/pellion, else
// ~/.local/state/pellion. Fails when none of them can be made out (no HOME).
core::Result<std::filesystem::path> state_dir();

}  // namespace pellion::journal

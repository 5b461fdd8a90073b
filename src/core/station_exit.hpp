#pragma once

// The station's way out of its run. An exception that escapes the run is logged and ends it
// with status 1. After one, or while work left behind may still use what the destructors of
// statics would free, the process ends at once, its log handed to the system first.

#include <functional>
#include <string_view>

namespace pellion::core {

// How the station's run ended.
struct RunOutcome {
    int status = 0;       // the exit status
    bool thrown = false;  // an exception ended the run; the log says which
    bool operator==(const RunOutcome&) const = default;
};

// Runs `run`, which gives the exit status. An exception that escapes it is logged at ERROR
// under `target` ("The station ended by an exception: <what>") and gives status 1.
RunOutcome run_catching(std::string_view target, const std::function<int()>& run);

// The exit status for `main` to return. After an exception, or with `work_left_behind`, the
// log and the standard streams are flushed and the process ends here with that status instead:
// no destructor of a static and no exit handler runs.
int finish_run(const RunOutcome& outcome, bool work_left_behind);

// Ends the process at once with `status`, the log and the standard streams flushed first: for
// a way out while the station's threads may still use what exit() would destroy.
[[noreturn]] void end_process_now(int status);

}  // namespace pellion::core

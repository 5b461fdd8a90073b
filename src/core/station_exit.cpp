#include "core/station_exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "core/log.hpp"

namespace pellion::core {

RunOutcome run_catching(std::string_view target, const std::function<int()>& run) {
    try {
        return {run(), false};
    } catch (const std::exception& e) {
        LOG_ERROR(target, "The station ended by an exception: {}", e.what());
    } catch (...) {
        LOG_ERROR(target, "The station ended by an exception: Unknown exception");
    }
    return {1, true};
}

int finish_run(const RunOutcome& outcome, bool work_left_behind) {
    if (!outcome.thrown && !work_left_behind) return outcome.status;
    // Work left behind may still use what the destructors of statics would free (after an
    // exception that is not known either): end here, with the log on disk.
    end_process_now(outcome.status);
}

void end_process_now(int status) {
    log::flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace pellion::core

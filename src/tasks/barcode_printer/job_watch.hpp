#pragma once

// Follows each job the print server accepted until the printer has finished it. "Accepted"
// only means the print server took the job: a printer out of labels, with its cover open or
// jammed keeps the queue taking jobs and prints nothing.
//
// States of one followed job:
//   following  accepted, asked about in turn (pending, held or processing)
//   waiting    still following, and the printer reports a fault (or the job has taken longer
//              than the waiting limit): the window hears "labels waiting: <reason>" once per
//              reason
//   ended      completed (printed), aborted or canceled (failed), or unknown to the print
//              server (its history was purged: "accepted" stays the last known state)
// Every end goes on record (the label desk makes the window's view of the request from it);
// a request's waiting is told once per reason, and no more once one of its jobs failed. A job
// that fails shows the printer failing on the health line.
//
// Invariants: at most one question to the print server per period, whatever the number of
// jobs followed, one at a time; a job is never given up for taking long (it stays waiting);
// nothing here runs on the window's thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log_rate_limit.hpp"
#include "core/runtime.hpp"
#include "models/station_health.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"
#include "station/health_cell.hpp"
#include "station/recorder.hpp"
#include "tasks/barcode_printer/ipp_print.hpp"

namespace pellion::tasks::barcode_printer {

// The shortest time between two questions about jobs, for all jobs together.
inline constexpr std::chrono::seconds kJobWatchPeriod{1};
// A job not finished after this long is shown waiting even without a fault the printer names.
inline constexpr std::chrono::minutes kJobWaitingLimit{10};
// A print server that does not answer the job questions is logged at most this often.
inline constexpr std::chrono::minutes kJobWatchWarningInterval{5};

struct JobWatchConfig {
    std::chrono::steady_clock::duration period = kJobWatchPeriod;
    std::chrono::steady_clock::duration waiting_limit = kJobWaitingLimit;
    station::SteadyClock steady_clock = [] { return std::chrono::steady_clock::now(); };
    station::HealthClock clock = [] { return std::chrono::system_clock::now(); };
};

// The end of a job in `status`, if it has one: completed, aborted, canceled, or unknown when
// the print server no longer knows it.
std::optional<models::JobEnd> job_end(const JobStatus& status);

class JobWatch {
  public:
    // `health` is read for the printer's state and hears of jobs that failed; `recorder` (the
    // label desk) gets every job's end and every reason a copy waits. Either may be null.
    JobWatch(PrinterClient client, station::SharedStationHealth health,
             station::SharedStationRecorder recorder, JobWatchConfig config = {});

    // Follows the jobs the copies of `request` got, its first copies' in order (the first
    // failed copy ends a request). `failed`: a copy of it failed already and
    // the window has heard so; its accepted jobs are followed for the record only. From any
    // thread; never waits.
    void follow(const models::PrintRequest& request, std::vector<models::JobId> jobs, bool failed);
    // Follows jobs of earlier runs' copies that were still at the printer: their ends go on
    // record (by job id); no window hears of them.
    void follow_earlier(std::vector<models::JobId> jobs);
    // Jobs followed now; from any thread.
    std::size_t following();

    // Asks about one job per period, for ever.
    core::Task<void> run();

  private:
    struct Job {
        models::JobId id{};
        // The request's key, none for an earlier run's copy.
        models::LabelKey request{};
        // Which copy of the request (1-based), 0 for an earlier run's.
        std::uint32_t copy = 0;
        std::chrono::steady_clock::time_point since{};
    };
    struct Followed {
        models::PrintRequest request;
        std::size_t open = 0;
        bool failed = false;
        std::string waiting{};
    };

    void take(Job job, const core::Result<JobStatus>& status);
    // Why a job that is not finished waits, or nothing while it simply prints.
    std::string waiting_reason(const Job& job, const JobStatus& status) const;

    PrinterClient client_;
    station::SharedStationHealth health_;
    station::SharedStationRecorder recorder_;
    JobWatchConfig config_;

    std::mutex mutex_;
    // In the order they are asked about: the next one at the front.
    std::deque<Job> jobs_;
    std::map<models::LabelKey, Followed> requests_;
    core::log::RateLimit warnings_{kJobWatchWarningInterval};
};

}  // namespace pellion::tasks::barcode_printer

#include "tasks/barcode_printer/job_watch.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "station/health_cell.hpp"
#include "station/recorder.hpp"

namespace pellion::tasks::barcode_printer {
namespace {

constexpr auto kLogTarget = "pellion::tasks::barcode_printer";

}  // namespace

std::optional<models::JobEnd> job_end(const JobStatus& status) {
    if (!status.known) return models::JobEnd::Unknown;
    switch (status.state) {
        case IPP_JSTATE_COMPLETED:
            return models::JobEnd::Completed;
        case IPP_JSTATE_ABORTED:
            return models::JobEnd::Aborted;
        case IPP_JSTATE_CANCELED:
            return models::JobEnd::Canceled;
        default:
            return std::nullopt;
    }
}

JobWatch::JobWatch(PrinterClient client, station::SharedStationHealth health,
                   station::SharedStationRecorder recorder, JobWatchConfig config)
    : client_(std::move(client)),
      health_(std::move(health)),
      recorder_(std::move(recorder)),
      config_(std::move(config)) {}

void JobWatch::follow(const models::PrintRequest& request, std::vector<models::JobId> jobs,
                      bool failed) {
    const auto now = config_.steady_clock();
    std::lock_guard lock(mutex_);
    if (jobs.empty()) return;
    requests_[request.id] = {.request = request, .open = jobs.size(), .failed = failed};
    std::uint32_t copy = 0;
    for (models::JobId id : jobs)
        jobs_.push_back({.id = id, .request = request.id, .copy = ++copy, .since = now});
}

void JobWatch::follow_earlier(std::vector<models::JobId> jobs) {
    const auto now = config_.steady_clock();
    std::lock_guard lock(mutex_);
    for (models::JobId id : jobs) jobs_.push_back({.id = id, .request = {}, .since = now});
}

std::size_t JobWatch::following() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

core::Task<void> JobWatch::run() {
    for (;;) {
        std::optional<Job> next;
        {
            std::lock_guard lock(mutex_);
            if (!jobs_.empty()) {
                next = jobs_.front();
                jobs_.pop_front();
            }
        }
        if (next) {
            auto watch = station::watch_exchange(health_, models::SlowPeer::Printer);
            auto status = co_await query_job_status(client_, next->id);
            watch.reset();
            take(*next, status);
        }
        co_await core::sleep_for(config_.period);
    }
}

std::string JobWatch::waiting_reason(const Job& job, const JobStatus& status) const {
    if (health_) {
        const models::PeerHealth printer = health_->get().printer;
        if (models::printer_holds_jobs(printer.state)) {
            if (printer.state == models::PeerState::Offline) return "printer offline";
            return fmt::format("printer {}", models::printer_condition_text(printer));
        }
    }
    if (status.state == IPP_JSTATE_STOPPED || status.state == IPP_JSTATE_HELD)
        return "printer stopped";
    if (config_.steady_clock() - job.since >= config_.waiting_limit)
        return fmt::format(
            "not printed after {} minutes",
            std::chrono::duration_cast<std::chrono::minutes>(config_.waiting_limit).count());
    return {};
}

void JobWatch::take(Job job, const core::Result<JobStatus>& status) {
    if (!status) {
        // Asked again in turn; the health line shows a print server that does not answer.
        bool admit = false;
        std::uint64_t held_back = 0;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
            if (auto admitted = warnings_.admit(config_.steady_clock())) {
                admit = true;
                held_back = *admitted;
            }
        }
        if (admit) {
            LOG_WARN(kLogTarget, "Print job {} not followed: {}{}", job.id,
                     status.error().one_line(),
                     held_back > 0 ? fmt::format(" ({} more since the last warning)", held_back)
                                   : std::string());
        }
        return;
    }
    const std::optional<models::JobEnd> end = job_end(*status);
    if (!end) {
        const std::string reason = waiting_reason(job, *status);
        std::optional<models::PrintRequest> tell;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
            auto it = requests_.find(job.request);
            if (job.request && it != requests_.end() && !it->second.failed && !reason.empty() &&
                reason != it->second.waiting) {
                it->second.waiting = reason;
                tell = it->second.request;
            }
        }
        if (tell) {
            LOG_INFO(kLogTarget, "Print job {} of {} waiting at the printer: {}", job.id,
                     tell->text, reason);
            if (recorder_) {
                recorder_->copy_waiting({.time = config_.clock(),
                                         .request = job.request,
                                         .job_id = job.id,
                                         .reason = reason});
            }
        }
        return;
    }

    const bool failed = models::job_failed(*end);
    const std::string reasons = fmt::format("{}", fmt::join(status->reasons, ","));
    if (recorder_) {
        recorder_->copy_ended({.time = config_.clock(),
                               .request = job.request,
                               .copy = job.copy,
                               .job_id = job.id,
                               .end = *end,
                               .reasons = failed ? reasons : std::string()});
    }
    {
        std::lock_guard lock(mutex_);
        auto it = requests_.find(job.request);
        if (job.request && it != requests_.end()) {
            // A failed request's other jobs tell no more waiting.
            if (failed) it->second.failed = true;
            if (--it->second.open == 0) requests_.erase(it);
        }
    }
    if (failed) {
        const std::string what =
            fmt::format("Print job {} {} at the printer{}", job.id, to_string(*end),
                        reasons.empty() ? std::string() : fmt::format(" ({})", reasons));
        LOG_ERROR(kLogTarget, "{}", what);
        // The printer's health; what became of the labels is the desk's, from the record.
        if (job.request && health_) health_->print_failed(core::Error(what));
    } else {
        LOG_DEBUG(kLogTarget, "Print job {} {}", job.id, to_string(*end));
    }
}

}  // namespace pellion::tasks::barcode_printer

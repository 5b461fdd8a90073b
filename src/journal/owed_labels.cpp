#include "journal/owed_labels.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"

namespace pellion::journal {
namespace {

constexpr auto kLogTarget = "pellion::journal";

std::string plural(std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

OwedLabels::OwedLabels(std::function<void(const UnfinishedRequest&)> recover,
                       station::UiContextContainer ui_context)
    : recover_(std::move(recover)), ui_context_(std::move(ui_context)) {}

void OwedLabels::start(AskJobs ask_jobs, FollowJobs follow_jobs, models::RecordTime began,
                       std::function<void()> wake) {
    ask_jobs_ = std::move(ask_jobs);
    follow_jobs_ = std::move(follow_jobs);
    began_ = began;
    wake_ = std::move(wake);
}

void OwedLabels::stop() {
    ask_jobs_ = nullptr;
    follow_jobs_ = nullptr;
}

void OwedLabels::repaint() {
    if (ui_context_) request_repaint(ui_context_);
}

void OwedLabels::label_requested(const models::LabelRequestRecord& r) {
    if (r.purpose != models::LabelPurpose::Recovery) return;
    std::lock_guard lock(mutex_);
    recoveries_[r.key] = r.product_serial;
}

void OwedLabels::copy_failed(models::LabelKey key, const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        auto it = recoveries_.find(key);
        if (!key || it == recoveries_.end()) return;
        notice_.note = fmt::format("A recovered label of {} was not printed: {}; it stays owed",
                                   it->second, why);
    }
    repaint();
}

models::UnprintedLabels OwedLabels::notice() {
    std::lock_guard lock(mutex_);
    return notice_;
}

void OwedLabels::ask(Settle how) {
    {
        std::lock_guard lock(mutex_);
        if (notice_.copies == 0 || notice_.settling) return;
        notice_.settling = true;
        notice_.note.clear();
        settle_ = how;
    }
    if (wake_) wake_();
    repaint();
}

void OwedLabels::first_open(Journal& journal) {
    follow_waiting(journal);
    // Asked once; what it holds (the printer's settings) is not kept beyond.
    AskJobs ask_jobs = std::exchange(ask_jobs_, nullptr);
    auto unfinished = journal.unfinished();
    if (!ask_jobs || !unfinished || unfinished->empty()) {
        follow_jobs_ = nullptr;
        return show(std::move(unfinished));
    }
    // A kill while a copy was on its way leaves the job unrecorded though the print server may
    // have it: asked first, so that no label is printed twice.
    LOG_INFO(kLogTarget, "Asking the print server which owed labels it took before the restart");
    ask_jobs([weak = weak_from_this()](core::Result<std::vector<models::TakenJob>> answer) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->jobs_answer_ = std::move(answer);
        }
        if (self->wake_) self->wake_();
    });
}

void OwedLabels::follow_waiting(Journal& journal) {
    // Kept for the jobs the print server says it took before the restart (take_jobs_answer).
    const FollowJobs& follow = follow_jobs_;
    if (!follow) return;
    auto jobs = journal.waiting_jobs();
    if (!jobs) {
        LOG_ERROR(kLogTarget, "{}", jobs.error());
        return;
    }
    if (jobs->empty()) return;
    // Accepted before the restart and not known to be finished: the printer may still hold
    // them, or have printed or dropped them since.
    LOG_INFO(kLogTarget, "Asking the print server about {} still at the printer before the restart",
             plural(jobs->size(), "label", "labels"));
    follow(std::move(*jobs));
}

bool OwedLabels::pass(Journal& journal, bool closing,
                      const std::function<void(const core::Error&)>& failing) {
    std::optional<core::Result<std::vector<models::TakenJob>>> answer;
    Settle how = Settle::None;
    {
        std::lock_guard lock(mutex_);
        answer = std::exchange(jobs_answer_, std::nullopt);
        // A notice clicked during the close stays owed: nothing is printed any more.
        if (!closing) how = std::exchange(settle_, Settle::None);
    }
    if (answer && !take_jobs_answer(journal, std::move(*answer), failing)) return false;
    if (how != Settle::None) settle(journal, how, failing);
    return true;
}

bool OwedLabels::take_jobs_answer(Journal& journal,
                                  core::Result<std::vector<models::TakenJob>> answer,
                                  const std::function<void(const core::Error&)>& failing) {
    if (!answer) {
        LOG_WARN(kLogTarget,
                 "Could not ask the print server which owed labels it took before the restart: "
                 "{}",
                 answer.error().one_line());
        printer_unanswered_ = true;
        follow_jobs_ = nullptr;
        publish(journal);
        return true;
    }
    auto adopted = journal.adopt_taken_jobs(*answer, began_);
    if (!adopted) {
        failing(adopted.error());
        // A damaged file goes with the next write; a fresh one owes nothing.
        if (!journal.corrupt()) {
            std::lock_guard lock(mutex_);
            jobs_answer_ = std::move(answer);
        }
        return false;
    }
    std::vector<models::JobId> found;
    for (const AdoptedJob& job : *adopted) {
        LOG_INFO(kLogTarget,
                 "A label of {} was taken by the print server before the restart (job {}); on "
                 "record as accepted, followed to its end",
                 job.product_serial, job.job_id);
        found.push_back(job.job_id);
    }
    // Followed like any copy left at the printer: its end goes on record by its job id.
    if (FollowJobs follow = std::exchange(follow_jobs_, nullptr); follow && !found.empty())
        follow(std::move(found));
    publish(journal);
    return true;
}

void OwedLabels::written(Journal& journal, std::span<const Entry> batch) {
    bool recovery_written = false;
    bool earlier_failed = false;
    for (const Entry& entry : batch) {
        if (const auto* e = std::get_if<models::CopyEndRecord>(&entry)) {
            earlier_failed = earlier_failed || (!e->request && models::job_failed(e->end));
        } else if (const auto* r = std::get_if<models::LabelRequestRecord>(&entry)) {
            recovery_written = recovery_written || r->purpose == models::LabelPurpose::Recovery;
        }
    }
    if (recovery_written) {
        {
            std::lock_guard lock(mutex_);
            // The recoveries are on record: the originals are settled by them.
            if (notice_.settling) {
                std::string note = std::move(notice_.note);
                notice_ = {};
                notice_.note = std::move(note);
            }
        }
        repaint();
    }
    if (earlier_failed) publish(journal);
}

void OwedLabels::publish(Journal& journal) {
    show(journal.unfinished());
}

void OwedLabels::show(core::Result<std::vector<UnfinishedRequest>> unfinished) {
    if (!unfinished) {
        LOG_ERROR(kLogTarget, "{}", unfinished.error());
        return;
    }
    models::UnprintedLabels notice;
    notice.printer_unanswered = printer_unanswered_;
    for (const UnfinishedRequest& request : *unfinished) {
        notice.copies += request.missing;
        notice.product_serials.push_back(request.product_serial);
    }
    if (notice.copies > 0) {
        LOG_WARN(kLogTarget, "{} label{} not printed before the restart", notice.copies,
                 notice.copies == 1 ? "" : "s");
    }
    {
        std::lock_guard lock(mutex_);
        notice_ = std::move(notice);
    }
    repaint();
}

void OwedLabels::settle(Journal& journal, Settle how,
                        const std::function<void(const core::Error&)>& failing) {
    const bool recover = how == Settle::Recover;
    auto settled = recover ? journal.unfinished() : journal.dismiss_unfinished();
    if (!settled) {
        failing(settled.error());
        {
            std::lock_guard lock(mutex_);
            notice_.settling = false;
            notice_.note = "Not recorded: " + settled.error().one_line();
        }
        repaint();
        return;
    }
    // Settled by the operator's own click: the doubt about what came out is answered.
    printer_unanswered_ = false;
    std::uint32_t copies = 0;
    for (const UnfinishedRequest& request : *settled) copies += request.missing;
    LOG_INFO(kLogTarget, "{} label{} not printed before the restart: {}", copies,
             copies == 1 ? "" : "s", recover ? "printing them" : "dismissed");
    if (recover && recover_ && !settled->empty()) {
        // Each recovery settles its original when it is written; the notice goes then.
        for (const UnfinishedRequest& request : *settled) recover_(request);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        notice_ = {};
    }
    repaint();
}

}  // namespace pellion::journal

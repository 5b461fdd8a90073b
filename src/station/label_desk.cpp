#include "station/label_desk.hpp"
#include "station/recorder.hpp"

#include <utility>

namespace pellion::station {

LabelDesk::LabelDesk(core::QueueSender<models::PrintRequest> print_tx,
                     SharedStationRecorder recorder, Clock clock, UiContextContainer ui_context)
    : print_tx_(std::move(print_tx)),
      recorder_(recorder ? std::move(recorder) : std::make_shared<StationRecorder>()),
      clock_(std::move(clock)),
      ui_context_(std::move(ui_context)) {}

models::LabelKey LabelDesk::ask(LabelAsk ask) {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    last_key_ = models::LabelKey{last_key_.value + 1};
    const models::LabelKey key = last_key_;
    // On record first, under the lock: the journal gets requests in key order, each before
    // any copy of it.
    recorder_->label_requested({.time = clock_(),
                                .key = key,
                                .purpose = ask.purpose,
                                .product_serial = ask.text,
                                .copies = ask.copies,
                                .of = ask.of});
    const auto* labels = std::get_if<models::ReprintOfLabels>(&ask.of);
    tracked_[key] = {.purpose = ask.purpose,
                     .copies = ask.copies,
                     .reprint_of = labels ? labels->key : models::LabelKey{}};
    while (tracked_.size() > kLabelViewsKept) tracked_.erase(tracked_.begin());
    waiting_.push_back(
        {.text = std::move(ask.text), .copies = ask.copies, .id = key, .purpose = ask.purpose});
    // The printer is gone: the request stays owed on record, and the caller hears of it.
    if (!forward_locked()) return {};
    return key;
}

void LabelDesk::forward() {
    std::lock_guard lock(mutex_);
    room_asked_ = false;
    forward_locked();
}

bool LabelDesk::forward_locked() {
    while (!waiting_.empty()) {
        std::function<void()> on_room;
        if (!room_asked_) {
            // Called by the printer's thread once it takes a request, outside the channel's
            // lock.
            on_room = [desk = weak_from_this()] {
                if (auto self = desk.lock()) self->forward();
            };
        }
        switch (print_tx_.try_send(waiting_.front(), std::move(on_room))) {
            case core::QueueSender<models::PrintRequest>::TrySendStatus::Sent:
                waiting_.pop_front();
                continue;
            case core::QueueSender<models::PrintRequest>::TrySendStatus::Full:
                room_asked_ = true;
                return true;
            case core::QueueSender<models::PrintRequest>::TrySendStatus::Disconnected:
                return false;
        }
    }
    return true;
}

std::size_t LabelDesk::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::deque<models::PrintRequest> LabelDesk::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(waiting_, {});
}

models::LabelView LabelDesk::view(models::LabelKey key) {
    std::lock_guard lock(mutex_);
    auto it = tracked_.find(key);
    if (it == tracked_.end()) return {};
    const Tracked& t = it->second;
    return {.summary = models::summarize(t.purpose, t.copies, t.facts, 0),
            .waiting_reason = t.waiting_reason,
            .reprinted = t.reprinted,
            .known = true};
}

void LabelDesk::update(models::LabelKey key, std::uint32_t copy, std::optional<models::JobId> job,
                       models::CopyState state, const std::string* reason) {
    {
        std::lock_guard lock(mutex_);
        auto it = tracked_.find(key);
        if (!key || it == tracked_.end()) return;
        Tracked& t = it->second;
        auto& jobs = t.jobs;
        if (copy == 0 && job) {
            if (auto j = jobs.find(*job); j != jobs.end()) copy = j->second;
        }
        if (reason) {
            t.waiting_reason = *reason;
        } else {
            if (copy == 0) copy = static_cast<std::uint32_t>(t.facts.size()) + 1;
            if (copy > t.copies) return;
            if (t.facts.size() < copy) t.facts.resize(copy);
            if (job) jobs[*job] = copy;
            t.facts[copy - 1].state = state;
        }
        const models::LabelSummary sum = models::summarize(t.purpose, t.copies, t.facts, 0);
        if (sum.waiting == 0) t.waiting_reason.clear();
        // A reprint that came out whole answers its original's failure.
        if (t.reprint_of && sum.printed == t.copies) {
            if (auto original = tracked_.find(t.reprint_of); original != tracked_.end())
                original->second.reprinted = true;
        }
    }
    if (ui_context_) request_repaint(ui_context_);
}

void LabelDesk::copy_finished(const models::CopyRecord& r) {
    recorder_->copy_finished(r);
    update(r.request, r.copy, r.job_id, models::handed_state(r.job_id.has_value(), r.maybe_taken));
}

void LabelDesk::copy_checked(const models::CopyCheckedRecord& r) {
    recorder_->copy_checked(r);
    update(r.request, r.copy, r.job_id, models::checked_state(r.job_id.has_value()));
}

void LabelDesk::copy_waiting(const models::CopyWaitingRecord& r) {
    recorder_->copy_waiting(r);
    update(r.request, 0, r.job_id, models::CopyState::Waiting, &r.reason);
}

void LabelDesk::copy_ended(const models::CopyEndRecord& r) {
    recorder_->copy_ended(r);
    update(r.request, r.copy, r.job_id, models::ended_state(r.end));
}

}  // namespace pellion::station

#include "station/label_desk.hpp"
#include "station/recorder.hpp"

#include <utility>

namespace pellion::station {

LabelDesk::LabelDesk(core::QueueSender<models::PrintRequest> print_tx,
                     SharedStationRecorder recorder, Clock clock)
    : print_tx_(std::move(print_tx)),
      recorder_(recorder ? std::move(recorder) : std::make_shared<StationRecorder>()),
      clock_(std::move(clock)) {}

std::int64_t LabelDesk::ask(LabelAsk ask) {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    const std::int64_t key = ++last_key_;
    // On record first, under the lock: the journal gets requests in key order, each before
    // any copy of it.
    recorder_->label_requested({.time = clock_(),
                                .key = key,
                                .purpose = ask.purpose,
                                .product_serial = ask.text,
                                .copies = ask.copies,
                                .recovers = ask.recovers,
                                .assembly = ask.assembly,
                                .assembly_journal = ask.assembly_journal,
                                .reprint_of = ask.reprint_of});
    waiting_.push_back({.text = std::move(ask.text),
                        .copies = ask.copies,
                        .id = key,
                        .purpose = ask.purpose,
                        .reprint_of = ask.reprint_of});
    // The printer is gone: the request stays owed on record, and the caller hears of it.
    if (!forward_locked()) return 0;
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

}  // namespace pellion::station

#pragma once

// Reprint requests that found the printer channel full wait here, in click order, so that the
// window never waits for the printer. A task on the background runtime moves them on as the
// channel makes room.

#include <deque>
#include <mutex>
#include <utility>

#include "core/channels.hpp"
#include "models/station_types.hpp"

namespace pellion {

class ReprintQueue {
  public:
    enum class Handed { Sent, Queued, Closed };

    // Sends `request` on `tx` when nothing is waiting here and the channel has room, or else
    // queues it behind the waiting ones. Never waits. Closed: the printer side is gone and
    // the request is dropped.
    Handed hand_over(QueueSender<PrintRequest>& tx, PrintRequest request) {
        std::lock_guard lock(mutex_);
        if (closed_) return Handed::Closed;
        if (waiting_.empty()) {
            switch (tx.try_send(request)) {
                case QueueSender<PrintRequest>::TrySendStatus::Sent:
                    return Handed::Sent;
                case QueueSender<PrintRequest>::TrySendStatus::Disconnected:
                    return Handed::Closed;
                case QueueSender<PrintRequest>::TrySendStatus::Full:
                    break;
            }
        }
        waiting_.push_back(std::move(request));
        return Handed::Queued;
    }

    // Moves waiting requests into the channel, oldest first, while it has room. Never waits.
    void forward(QueueSender<PrintRequest>& tx) {
        std::lock_guard lock(mutex_);
        while (!waiting_.empty() &&
               tx.try_send(waiting_.front()) == QueueSender<PrintRequest>::TrySendStatus::Sent)
            waiting_.pop_front();
    }

    // Ends the queue: returns what still waits, and every later hand_over is Closed.
    std::deque<PrintRequest> close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        return std::exchange(waiting_, {});
    }

  private:
    std::mutex mutex_;
    std::deque<PrintRequest> waiting_;
    bool closed_ = false;
};

}  // namespace pellion

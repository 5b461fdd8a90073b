#pragma once

// Thread-safe channels between the window and the background tasks.
//
// Bounded queue: FIFO with a fixed capacity. `send` waits for room and fails once the
// receiver is gone; `try_receive` never waits and reports empty or disconnected.
//
// Broadcast: every receiver sees every value sent after it subscribed. Sending never waits;
// only the newest `capacity` values are kept, so a receiver that fell behind reads "lagged"
// once, then continues from the oldest value still kept.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace pellion::core {

enum class TryReceiveError { Empty, Disconnected };

template <class T>
struct SendError {
    T value;  // the message that could not be delivered
};

// How a send that found no receiver left is described in error chains.
inline constexpr const char* kSendOnClosedChannel = "sending on a closed channel";

namespace detail {
template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable room;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Called once when room may have come (a value taken, the receiver gone).
    std::vector<std::function<void()>> room_waiters;

    // Must be called with the mutex held; the waiters are run after it is released.
    std::vector<std::function<void()>> take_room_waiters() {
        return std::exchange(room_waiters, {});
    }
};

inline void wake_all(std::vector<std::function<void()>> waiters) {
    for (auto& wake : waiters) wake();
}
}  // namespace detail

template <class T>
class QueueSender {
  public:
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    QueueSender(const QueueSender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~QueueSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }

    // Blocks the calling thread while the queue is full. Never call this from a runtime worker.
    std::optional<SendError<T>> send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->room.wait(lock, [&] {
            return !state_->receiver_alive || state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return SendError<T>{std::move(value)};
        state_->items.push_back(std::move(value));
        return std::nullopt;
    }

    enum class TrySendStatus { Sent, Full, Disconnected };
    // Never waits. On Full or Disconnected the value is left in `value`. On Full, `on_room`
    // (if given) is called once the receiver takes a value or goes away, possibly on its thread.
    TrySendStatus try_send(T& value, std::function<void()> on_room = {}) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return TrySendStatus::Disconnected;
        if (state_->items.size() >= state_->capacity) {
            if (on_room) state_->room_waiters.push_back(std::move(on_room));
            return TrySendStatus::Full;
        }
        state_->items.push_back(std::move(value));
        return TrySendStatus::Sent;
    }

  private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
  public:
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    std::variant<T, TryReceiveError> try_receive() {
        std::unique_lock lock(state_->mutex);
        if (state_->items.empty())
            return state_->senders == 0 ? TryReceiveError::Disconnected : TryReceiveError::Empty;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->room.notify_all();
        auto waiters = state_->take_room_waiters();
        lock.unlock();
        detail::wake_all(std::move(waiters));
        return value;
    }

    // Makes every later send fail and wakes senders waiting for room.
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
        state_->room.notify_all();
        auto waiters = state_->take_room_waiters();
        lock.unlock();
        detail::wake_all(std::move(waiters));
    }

  private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------

struct Lagged {
    std::uint64_t missed;
};
enum class BroadcastEmpty { Empty };
enum class BroadcastClosed { Closed };
// Why a broadcast read gave no value although one may have been due.
using BroadcastFault = std::variant<Lagged, BroadcastClosed>;

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> values;         // the newest `capacity` values
    std::uint64_t first_seq = 0;  // sequence number of values.front()
    std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::uint64_t next_seq() const { return first_seq + values.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
  public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
    BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }

    // Never waits; fails only when no receiver is left.
    std::optional<SendError<T>> send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return SendError<T>{std::move(value)};
        state_->values.push_back(std::move(value));
        if (state_->values.size() > state_->capacity) {
            state_->values.pop_front();
            ++state_->first_seq;
        }
        return std::nullopt;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
  public:
    using ReadResult = std::variant<T, Lagged, BroadcastEmpty, BroadcastClosed>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s)
        : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->next_seq();
    }
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : state_(std::move(o.state_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    ReadResult try_receive() {
        std::lock_guard lock(state_->mutex);
        if (next_ < state_->first_seq) {
            Lagged lag{state_->first_seq - next_};
            next_ = state_->first_seq;
            return lag;
        }
        if (next_ < state_->next_seq()) {
            T value = state_->values[next_ - state_->first_seq];
            ++next_;
            return value;
        }
        return state_->senders == 0 ? ReadResult(BroadcastClosed::Closed)
                                    : ReadResult(BroadcastEmpty::Empty);
    }

    // `try_receive` folded for callers that only tell a value, nothing yet and a fault apart.
    std::expected<std::optional<T>, BroadcastFault> poll() {
        ReadResult read = try_receive();
        if (auto* value = std::get_if<T>(&read)) return std::optional<T>(std::move(*value));
        if (std::holds_alternative<BroadcastEmpty>(read)) return std::optional<T>();
        if (auto* lag = std::get_if<Lagged>(&read)) return std::unexpected(BroadcastFault(*lag));
        return std::unexpected(BroadcastFault(BroadcastClosed::Closed));
    }

  private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }
    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

// The first receiver comes with the channel; more are made with `subscribe`.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastReceiver<T> rx(state);
    return {BroadcastSender<T>(state), std::move(rx)};
}

}  // namespace pellion::core

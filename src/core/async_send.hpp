#pragma once

// Sending on a bounded queue from a coroutine: waits for room on a timer instead of
// blocking the worker thread.

#include <chrono>
#include <optional>

#include "core/channels.hpp"
#include "core/runtime.hpp"

namespace pellion {

template <class T>
Task<std::optional<SendError<T>>> async_send(QueueSender<T>& tx, T value) {
    using Status = typename QueueSender<T>::TrySendStatus;
    for (;;) {
        switch (tx.try_send(value)) {
            case Status::Sent:
                co_return std::nullopt;
            case Status::Disconnected:
                co_return SendError<T>{std::move(value)};
            case Status::Full:
                co_await sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace pellion

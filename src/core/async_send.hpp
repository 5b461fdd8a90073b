#pragma once

// Sending on a bounded queue from a coroutine: while the queue is full the coroutine is
// suspended until the receiver takes a value or goes away, without holding a worker thread.

#include <memory>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "core/channels.hpp"
#include "core/runtime.hpp"

namespace pellion::core {

template <class T>
Task<std::optional<SendError<T>>> async_send(QueueSender<T>& tx, T value) {
    using Status = typename QueueSender<T>::TrySendStatus;
    using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    for (;;) {
        // Room may come between a full queue and the wait: the channel keeps that wake-up
        // until the wait collects it. Only this frame owns the channel, so a runtime shut down
        // during the wait destroys both (the channel's service drops its pending wait).
        auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
        auto on_room = [weak = std::weak_ptr<Wakeup>(wakeup)] {
            if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
        };
        const Status status = tx.try_send(value, std::move(on_room));
        if (status == Status::Sent) co_return std::nullopt;
        if (status == Status::Disconnected) co_return SendError<T>{std::move(value)};
        co_await wakeup->async_receive(asio::use_awaitable);
    }
}

}  // namespace pellion::core

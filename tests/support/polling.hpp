#pragma once

// Waiting in tests for work that other threads do, and reading what they sent.

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/channels.hpp"

namespace pellion::testing {

// Polls `condition` until it holds or `timeout` passes; says whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Polls `rx` until a message arrives or `timeout` passes.
template <class T>
std::optional<T> receive_within(core::QueueReceiver<T>& rx, std::chrono::milliseconds timeout) {
    std::optional<T> out;
    eventually(
        [&] {
            auto got = rx.try_receive();
            if (auto* value = std::get_if<T>(&got)) out = std::move(*value);
            return out.has_value();
        },
        timeout);
    return out;
}

// Takes every message waiting in `rx`, passing over a lag.
template <class T>
std::vector<T> drain(core::BroadcastReceiver<T>& rx) {
    std::vector<T> out;
    for (;;) {
        auto r = rx.try_receive();
        if (auto* v = std::get_if<T>(&r)) {
            out.push_back(*v);
        } else if (!std::holds_alternative<core::Lagged>(r)) {
            return out;
        }
    }
}

}  // namespace pellion::testing

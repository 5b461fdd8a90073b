#pragma once

// Waiting in tests for work that other threads do, and the scan records tests feed them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/channels.hpp"
#include "models/models.hpp"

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
std::optional<T> receive_within(QueueReceiver<T>& rx, std::chrono::milliseconds timeout) {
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

// A battery whose first letter gives its year, 'A' being 2015.
inline models::Battery battery(std::string serial) {
    const auto year = static_cast<std::int32_t>(2015 + (serial.at(0) - 'A'));
    return models::Battery{std::move(serial), year};
}
inline models::OrvitPcb board(std::string product_sn, std::string pcb = "12A34B56789") {
    return models::OrvitPcb{std::move(product_sn), models::Pcb{std::move(pcb)}};
}

}  // namespace pellion::testing

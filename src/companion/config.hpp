#pragma once

// Where the companion service is and how long a request may take; standard types only, so
// that the background thread's configuration can carry it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace pellion::companion {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// How a request ended: the failure to connect, send or receive, else the HTTP status, with
// the error of a refused assembly report (any status but 2xx).
struct ExchangeOutcome {
    const core::Error* failure = nullptr;
    unsigned status = 0;
    const core::Error* refused = nullptr;
};
// Told how each request ended. Called on a runtime thread.
using ExchangeObserver = std::function<void(const ExchangeOutcome&)>;
// Called as each request begins; what it gives is dropped when the request ends.
using ExchangeWatch = std::function<std::shared_ptr<void>()>;

struct Config {
    std::string base_url = "http://127.0.0.1:8000";
    // Not empty: the client is off (its setting does not parse) and every request fails at
    // once with this reason, without a connection.
    std::string off{};
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(500);
    WallClock clock = [] { return std::chrono::system_clock::now(); };
    ExchangeObserver observer = nullptr;
    ExchangeWatch watch = nullptr;
};

}  // namespace pellion::companion

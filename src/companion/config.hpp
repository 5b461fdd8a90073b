#pragma once

// Where the companion service is and how long a request may take; standard types only, so
// that the background thread's configuration can carry it.

#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace pellion::companion {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Told how each request ended: with no error when any HTTP response came back, else with the
// failure to connect, send or receive. Called on a runtime thread.
using ExchangeObserver = std::function<void(const Error* failure)>;

struct Config {
    std::string base_url = "http://127.0.0.1:8000";
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(500);
    WallClock clock = [] { return std::chrono::system_clock::now(); };
    ExchangeObserver observer = nullptr;
};

}  // namespace pellion::companion

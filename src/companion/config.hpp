#pragma once

// Where the companion service is and how long a request may take; standard types only, so
// that the background thread's configuration can carry it.

#include <chrono>
#include <functional>
#include <string>

namespace pellion::companion {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Config {
    std::string base_url = "http://127.0.0.1:8000";
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(500);
    WallClock clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace pellion::companion

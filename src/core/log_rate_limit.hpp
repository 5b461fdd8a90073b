#pragma once

// Keeps a record that may repeat without end (a device failing on every read) from flooding
// the log: the first occurrence is written, then at most one per interval, carrying how many
// were held back since the last one written.

#include <chrono>
#include <cstdint>
#include <optional>

namespace pellion::core::log {

class RateLimit {
  public:
    explicit RateLimit(std::chrono::steady_clock::duration interval) : interval_(interval) {}

    // Called for every occurrence. When the record is to be written now: how many occurrences
    // were held back before this one. Otherwise nullopt, and this one is counted.
    std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now) {
        if (last_written_ && now - *last_written_ < interval_) {
            ++suppressed_;
            return std::nullopt;
        }
        last_written_ = now;
        std::uint64_t held_back = suppressed_;
        suppressed_ = 0;
        return held_back;
    }

  private:
    std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> last_written_;
    std::uint64_t suppressed_ = 0;
};

}  // namespace pellion::core::log

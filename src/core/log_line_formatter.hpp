#pragma once

// The process log's line layout:
//
//     2024-03-05 14:07:09.042+01 | INFO  |                      pellion::tabs::home: 42 > message
//
// Local time with the UTC offset in whole hours, the level name in 5 columns, the target
// right-aligned and cut to 40 characters, the source line in 3 columns.

#include <ctime>
#include <memory>

#include <spdlog/formatter.h>

namespace pellion::core::log {

class LineFormatter final : public spdlog::formatter {
  public:
    // Marks the level name (without its padding) as the colour range of the record.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

  private:
    // Date, time and offset change at most once a second: keep the last second's text.
    std::time_t cached_second_ = 0;
    bool cached_ = false;
    char date_[32] = {};  // "YYYY-mm-dd HH:MM:SS"
    std::size_t date_size_ = 0;
    char offset_[4] = {};  // "+HH"
};

}  // namespace pellion::core::log

#pragma once

// The log file output: appends to `<dir>/pellion.log` and, once the file has grown beyond the
// roll size after a record, rolls it into `pellion.0.log` (newest) .. `pellion.9.log` (oldest).
//
// A roll only moves `pellion.log` aside while holding up the log; the shift of the numbered
// files runs on a thread of its own, one roll at a time, and the next record starts a fresh
// `pellion.log`. Failures while rolling go to standard error and logging goes on: the active
// file keeps growing, and a failed roll is tried again no sooner than `kRetryInterval` later.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace pellion::core::log {

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static constexpr std::uint64_t kDefaultRollSize = 10'485'760;
    static constexpr int kRolledFiles = 10;
    static constexpr std::chrono::seconds kRetryInterval{10};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Opens or creates `<dir>/pellion.log` for appending at once; fails with the system's error.
    // The directory must exist.
    static Result<std::shared_ptr<RollingFileSink>> open(
        std::filesystem::path dir, std::uint64_t roll_size = kDefaultRollSize,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Waits for a roll in progress.
    ~RollingFileSink() override;

    // Waits until a roll in progress has finished.
    void wait_for_roll();

    std::filesystem::path active_path() const { return dir_ / "pellion.log"; }
    std::filesystem::path rolled_path(int index) const;

    class Opened {
        friend class RollingFileSink;
        Opened() = default;
    };
    // Takes over an open file descriptor of `pellion.log` holding `size` bytes; see `open`.
    RollingFileSink(Opened, std::filesystem::path dir, std::uint64_t roll_size, Clock clock,
                    UniqueFd fd, std::uint64_t size);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    bool open_active();
    void roll();
    // Moves the file set aside into index 0, shifting the older ones up. False on failure,
    // after writing it to standard error; the aside file then stays for the next roll.
    bool shift() const;
    std::filesystem::path aside_path() const { return dir_ / "pellion.log.rolling"; }

    const std::filesystem::path dir_;
    const std::uint64_t roll_size_;
    const Clock clock_;
    UniqueFd fd_;  // closed between moving the file aside and the next record
    std::uint64_t size_;
    bool failure_reported_ = false;
    // No roll is tried before this, after one failed.
    std::optional<std::chrono::steady_clock::time_point> retry_after_;
    // Set by the roller thread when its shift failed; read once it has been joined.
    std::optional<std::chrono::steady_clock::time_point> shift_failed_at_;
    std::thread roller_;
};

}  // namespace pellion::core::log

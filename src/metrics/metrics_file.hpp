#pragma once

// Writes the station's figures to `pellion.prom` in the node exporter's textfile folder, which
// the exporter serves with its own on the next scrape. The file is replaced atomically (a fresh
// temporary file of a unique name in the same folder, then rename: `replace_file`), so the
// exporter never reads half a file and nothing planted in that shared folder is written through.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log_rate_limit.hpp"
#include "metrics/station_metrics.hpp"

namespace pellion::metrics {

inline constexpr const char* kMetricsDirVariable = "PELLION_METRICS_DIR";
// Debian's textfile folder of prometheus-node-exporter.
inline constexpr const char* kDefaultMetricsDir = "/var/lib/prometheus/node-exporter";
inline constexpr const char* kMetricsFileName = "pellion.prom";
// A change is written at most this often...
inline constexpr auto kMinWriteInterval = std::chrono::seconds(1);
// ...and the file at least this often, so its age tells a running station from a dead one.
inline constexpr auto kMaxWriteInterval = std::chrono::seconds(15);
// A failing write is logged at most this often.
inline constexpr auto kWriteFailureLogInterval = std::chrono::minutes(5);
inline constexpr auto kFinishWait = std::chrono::milliseconds(200);

// The login name of the user this process runs as, for the line that says how to enable the
// figures; "OPERATOR" when the user database does not know it.
std::string effective_user_name();

class MetricsFile {
  public:
    // No folder: nothing is ever written. `user` is named in the line that says how to give
    // this account the folder.
    MetricsFile(std::shared_ptr<StationMetrics> metrics, std::optional<std::filesystem::path> dir,
                std::string user = effective_user_name());

    // Writes the file when it is due: the figures changed and the last write is at least
    // kMinWriteInterval old, or kMaxWriteInterval has passed, or nothing was written yet.
    // Returns whether it wrote the file.
    bool tick(std::chrono::steady_clock::time_point now);
    // The station is closing: marks every peer state unknown and `pellion_up` 0 and writes the
    // file one last time, whatever the schedule; skipped when an earlier write is still stuck
    // after kFinishWait.
    void finish();

    // False once the folder turned out missing or not writable, or without a folder.
    bool enabled() const;
    std::optional<std::filesystem::path> path() const;

  private:
    // Under `mutex_`.
    bool write(std::chrono::steady_clock::time_point now);
    core::Result<void> replace_file(const std::string& text, bool& folder_unusable);

    std::shared_ptr<StationMetrics> metrics_;
    std::optional<std::filesystem::path> dir_;
    std::string user_;

    // Timed: the last write does not wait without bound for a write stuck in the file system.
    mutable std::mutex mutex_;
    bool enabled_;
    std::optional<std::chrono::steady_clock::time_point> last_attempt_;
    std::uint64_t written_changes_ = 0;
    bool ever_written_ = false;
    core::log::RateLimit failure_log_{kWriteFailureLogInterval};
};

}  // namespace pellion::metrics

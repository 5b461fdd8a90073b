#include "metrics/metrics_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/user_account.hpp"

namespace pellion::metrics {
namespace {

constexpr auto kLogTarget = "pellion::metrics";

// The node exporter runs as its own user: the file must be readable by others whatever the
// station's umask.
constexpr mode_t kFileMode = 0644;

// What a folder that is missing or that this user may not write answers. Anything else (a full
// disk) may pass, so it is retried.
bool folder_unusable(int err) {
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == EROFS;
}

}  // namespace

std::string effective_user_name() {
    auto account = core::effective_user_account();
    return account && !account->name.empty() ? account->name : "OPERATOR";
}

MetricsFile::MetricsFile(std::shared_ptr<StationMetrics> metrics,
                         std::optional<std::filesystem::path> dir, std::string user)
    : metrics_(std::move(metrics)),
      dir_(std::move(dir)),
      user_(std::move(user)),
      enabled_(dir_.has_value()) {
    if (!dir_) LOG_DEBUG(kLogTarget, "Fleet metrics off: {} is empty", kMetricsDirVariable);
}

bool MetricsFile::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::optional<std::filesystem::path> MetricsFile::path() const {
    if (!dir_) return std::nullopt;
    return *dir_ / kMetricsFileName;
}

bool MetricsFile::tick(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!enabled_) return false;
    if (last_attempt_) {
        const auto since = now - *last_attempt_;
        const bool changed = metrics_->changes() != written_changes_;
        if (since < kMaxWriteInterval && !(changed && since >= kMinWriteInterval)) return false;
    }
    return write(now);
}

void MetricsFile::finish() {
    metrics_->stop();
    // Polled with try_lock rather than a timed lock: the same bound, and a lock that every
    // thread checker follows (g++ 12's ThreadSanitizer misses pthread_mutex_clocklock).
    std::unique_lock lock(mutex_, std::defer_lock);
    const auto until = std::chrono::steady_clock::now() + kFinishWait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!lock) {
        LOG_WARN(kLogTarget, "Leaving {} as it is: an earlier write has not returned",
                 path().value_or("").string());
        return;
    }
    if (enabled_) write(std::chrono::steady_clock::now());
}

bool MetricsFile::write(std::chrono::steady_clock::time_point now) {
    // A temporary file of ours that a crash left is cleared before the first write. Anything
    // planted under any name is never opened: the new file is published beside it.
    if (!last_attempt_) core::remove_leftover_temporaries(*dir_ / kMetricsFileName);
    last_attempt_ = now;
    // Read before the text: a change made while the text is built is written next time.
    const std::uint64_t changes = metrics_->changes();
    bool unusable = false;
    auto replaced = replace_file(metrics_->text(), unusable);
    if (replaced) {
        written_changes_ = changes;
        ever_written_ = true;
        return true;
    }
    if (unusable && !ever_written_) {
        enabled_ = false;
        LOG_INFO(kLogTarget,
                 "Fleet metrics off: {}. To enable them, run 'sudo pellion-setup-metrics {}' "
                 "(gives this account the node exporter's textfile folder), or set {} to a "
                 "folder it can write",
                 replaced.error().one_line(), user_, kMetricsDirVariable);
        return false;
    }
    if (auto held_back = failure_log_.admit(now)) {
        if (*held_back > 0) {
            LOG_WARN(kLogTarget, "{} ({} more failed writes since the last report)",
                     replaced.error().one_line(), *held_back);
        } else {
            LOG_WARN(kLogTarget, "{}", replaced.error().one_line());
        }
    }
    return false;
}

core::Result<void> MetricsFile::replace_file(const std::string& text, bool& unusable) {
    const std::filesystem::path target = *dir_ / kMetricsFileName;
    int create_errno = 0;
    auto replaced =
        core::replace_file(target, text, {.mode = kFileMode, .create_errno = &create_errno});
    if (replaced) return {};
    unusable = create_errno != 0 && folder_unusable(create_errno);
    return core::fail("Writing fleet metrics to " + target.string(), std::move(replaced.error()));
}

}  // namespace pellion::metrics

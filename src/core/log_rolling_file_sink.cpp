#include "core/log_rolling_file_sink.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log_line_formatter.hpp"
#include "core/private_file.hpp"

namespace pellion::core::log {
namespace fs = std::filesystem;
namespace {

// The operator's own plain file, 0600 whatever the umask, never reached through a link.
Result<UniqueFd> open_append(const fs::path& path) {
    return open_private_file(path, O_WRONLY | O_CREAT | O_APPEND);
}

void report(std::string_view what, const fs::path& path, const std::error_code& ec) {
    fmt::print(stderr, "Log file: {} '{}': {}\n", what, path.string(), ec.message());
}

}  // namespace

Result<std::shared_ptr<RollingFileSink>> RollingFileSink::open(fs::path dir,
                                                               std::uint64_t roll_size,
                                                               Clock clock) {
    auto path = dir / "pellion.log";
    auto opened = open_append(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    // Content from an earlier run counts towards the limit, so a file already above it rolls after
    // the first new record.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno));
    return std::make_shared<RollingFileSink>(Opened{}, std::move(dir), roll_size, std::move(clock),
                                             std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

RollingFileSink::RollingFileSink(Opened, fs::path dir, std::uint64_t roll_size, Clock clock,
                                 UniqueFd fd, std::uint64_t size)
    : base_sink(std::make_unique<LineFormatter>()),
      dir_(std::move(dir)),
      roll_size_(roll_size),
      clock_(std::move(clock)),
      fd_(std::move(fd)),
      size_(size) {}

RollingFileSink::~RollingFileSink() {
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // ends the process.
    if (roller_.joinable()) roller_.join();
}

void RollingFileSink::wait_for_roll() {
    // Holding the sink's mutex keeps a new roll from starting meanwhile, but records logged during
    // the wait block too.
    std::lock_guard lock(mutex_);
    if (roller_.joinable()) roller_.join();
}

fs::path RollingFileSink::rolled_path(int index) const {
    return dir_ / fmt::format("pellion.{}.log", index);
}

bool RollingFileSink::open_active() {
    auto opened = open_append(active_path());
    if (!opened) {
        // Reported once, not per record: the caller drops the record and the next one tries to
        // open again. A complete write clears the flag.
        if (!failure_reported_) fmt::print(stderr, "Log file: {}\n", opened.error().one_line());
        failure_reported_ = true;
        return false;
    }
    fd_ = std::move(*opened);
    size_ = 0;
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!fd_ && !open_active()) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    auto written = write_all(fd_.get(), line.data(), line.size());
    size_ += written;
    if (written < line.size()) {
        if (!failure_reported_) report("writing", active_path(), {errno, std::system_category()});
        failure_reported_ = true;
    } else {
        failure_reported_ = false;
    }
    // Checked after the write, so a record is not split between two files and a file may pass the
    // limit by its last record. Exactly roll_size_ bytes does not roll yet.
    if (size_ > roll_size_) roll();
}

void RollingFileSink::roll() {
    // If the previous shift is still running, logging waits here. The join also makes
    // shift_failed_at_ readable without a race.
    if (roller_.joinable()) roller_.join();
    if (shift_failed_at_) {
        // The wait counts from the moment the shift failed: a failure at 100 s allows the next
        // attempt from 110 s on.
        retry_after_ = *shift_failed_at_ + kRetryInterval;
        shift_failed_at_.reset();
    }
    // A roll that failed is not tried on every record: until the retry is due, the records go
    // on into the same file.
    const auto now = clock_();
    if (retry_after_ && now < *retry_after_) return;
    retry_after_.reset();

    std::error_code ec;
    // A set aside earlier whose shift failed or was cut short (the process ended) goes first,
    // or moving the active file aside would overwrite it.
    if (fs::exists(aside_path(), ec) && !shift()) {
        retry_after_ = now + kRetryInterval;
        return;
    }
    fs::rename(active_path(), aside_path(), ec);
    if (ec) {
        report("moving aside", active_path(), ec);
        retry_after_ = now + kRetryInterval;
        return;
    }
    // The descriptor follows the renamed file, so without closing it records would keep going into
    // the aside file. When the rename fails it stays open and logging continues there.
    fd_.reset();
    try {
        roller_ = std::thread([this] {
            if (!shift()) shift_failed_at_ = clock_();
        });
    } catch (const std::system_error&) {
        // No thread could be started, so the shift runs on the logging thread and its failure sets
        // the retry time directly.
        if (!shift()) retry_after_ = now + kRetryInterval;
    }
}

bool RollingFileSink::shift() const {
    std::error_code ec;
    auto oldest = rolled_path(kRolledFiles - 1);
    fs::remove(oldest, ec);
    if (ec) {
        report("deleting", oldest, ec);
        return false;
    }
    // Going from the highest index down frees each name before it is needed: 9 is deleted, 8
    // becomes 9, and so on until 0 becomes 1 and the aside file takes 0. Gaps in the series are
    // normal and skipped.
    for (int i = kRolledFiles - 2; i >= 0; --i) {
        fs::rename(rolled_path(i), rolled_path(i + 1), ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            report("moving", rolled_path(i), ec);
            return false;
        }
    }
    fs::rename(aside_path(), rolled_path(0), ec);
    if (ec) {
        report("moving", aside_path(), ec);
        return false;
    }
    return true;
}

}  // namespace pellion::core::log

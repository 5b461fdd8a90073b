#pragma once

// One station per seat: an exclusive lock (flock) on a file that names the process holding it.
// The kernel releases the lock when that process ends however it ends, so a file left by a
// process that died is simply taken over.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace pellion::core {

inline constexpr const char* kStationLockName = "pellion.lock";

// The lock, held until this value is destroyed (or the process ends).
class StationLock {
  public:
    StationLock(UniqueFd fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

  private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

// Another process holds the lock; `pid` is the process id it wrote, when it could be read.
struct AlreadyRunning {
    std::optional<pid_t> pid;
};

using LockOutcome = std::variant<StationLock, AlreadyRunning>;

// Takes the lock on `path` without waiting and writes `self` into the file. When another process
// holds it, reads that process's id, giving it up to `pid_wait` to write it. Fails when the file
// cannot be opened or locked, or is not a plain file of this user (a planted link or someone
// else's file is never written through).
Result<LockOutcome> take_station_lock(
    const std::filesystem::path& path, pid_t self = ::getpid(),
    std::chrono::milliseconds pid_wait = std::chrono::milliseconds(1000));

}  // namespace pellion::core

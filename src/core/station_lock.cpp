#include "core/station_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <thread>

#include "core/private_file.hpp"

namespace pellion::core {
namespace {

std::unexpected<Error> lock_failed(const std::filesystem::path& path, Error cause) {
    return fail(fmt::format("Taking the station lock '{}'", path.native()), std::move(cause));
}

// The process id at the start of the file, if it holds one.
std::optional<pid_t> read_pid(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text, text + n, pid);
    if (ec != std::errc() || pid <= 0 || end == text + n || *end != '\n') return std::nullopt;
    return pid;
}

}  // namespace

Result<LockOutcome> take_station_lock(const std::filesystem::path& path, pid_t self,
                                      std::chrono::milliseconds pid_wait) {
    // Never through a link, never another account's file: the lock holds this account's pid.
    auto opened = open_private_file(path, O_RDWR | O_CREAT | O_NONBLOCK);
    if (!opened) return lock_failed(path, std::move(opened.error()));
    UniqueFd fd = std::move(*opened);

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return lock_failed(path, Error::from_errno(errno));
        // The holder writes its id right after taking the lock: give it a moment.
        const auto until = std::chrono::steady_clock::now() + pid_wait;
        std::optional<pid_t> pid = read_pid(fd.get());
        while (!pid && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pid = read_pid(fd.get());
        }
        return AlreadyRunning{pid};
    }
    // The id is what a second start reports and signals; the lock itself is the flock.
    const std::string text = std::to_string(self) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return lock_failed(path, Error::from_errno(errno));
    return StationLock(std::move(fd), path);
}

}  // namespace pellion::core

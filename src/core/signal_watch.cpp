#include "core/signal_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace pellion::core {

Result<std::unique_ptr<SignalWatch>> SignalWatch::block(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Masked before the descriptor exists, since an unmasked signal would take its ordinary
    // disposition instead of waiting to be read. The call returns its error number directly, so
    // `errno` is not consulted.
    if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        return fail("Blocking a signal", Error::from_errno(err));
    UniqueFd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals) return fail("Opening a signal descriptor", Error::from_errno(errno));
    UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop) return fail("Opening an event descriptor", Error::from_errno(errno));
    return std::unique_ptr<SignalWatch>(new SignalWatch(std::move(signals), std::move(stop)));
}

Result<void> SignalWatch::start(std::function<void()> on_signal) {
    // The thread stays joinable even after `run` has returned, so a second start is refused then
    // too.
    if (thread_.joinable()) return fail("The signal watch runs already");
    try {
        thread_ = std::thread([this, on_signal = std::move(on_signal)] { run(on_signal); });
    } catch (const std::system_error& e) {
        return fail("Starting the signal watch", Error(e.what()));
    }
    return {};
}

SignalWatch::~SignalWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of overflow, which one write never reaches.
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void SignalWatch::run(const std::function<void()>& on_signal) {
    for (;;) {
        std::array<pollfd, 2> fds = {{{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is checked first: if both descriptors are ready, the loop ends without a callback
        // for the pending signal.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        bool arrived = false;
        signalfd_siginfo info{};
        // Reads until the non-blocking descriptor is empty, otherwise the next poll would return
        // at once for the leftovers. Three queued records give three reads but one callback.
        while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            arrived = true;
        if (arrived) on_signal();
    }
}

}  // namespace pellion::core

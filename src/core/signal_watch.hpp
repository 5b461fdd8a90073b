#pragma once

// A signal taken as a plain event: blocked in the thread that makes the watch and in every
// thread started after it, and read on a thread of the watch's own, where the callback may do
// anything (a signal handler could do almost nothing).

#include <functional>
#include <memory>
#include <thread>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace pellion::core {

class SignalWatch {
  public:
    // Blocks `signal` in the calling thread. Make it before any other thread starts, so that
    // no thread receives the signal the old way.
    static Result<std::unique_ptr<SignalWatch>> block(int signal);

    // Calls `on_signal` on the watch's thread for each arrival (arrivals close together may
    // be merged into one call). Once only.
    Result<void> start(std::function<void()> on_signal);

    // Ends and joins the watch's thread; the signal stays blocked.
    ~SignalWatch();

    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    SignalWatch(UniqueFd signals, UniqueFd stop)
        : signals_(std::move(signals)), stop_(std::move(stop)) {}
    void run(const std::function<void()>& on_signal);

    UniqueFd signals_;  // signalfd
    UniqueFd stop_;     // eventfd that ends the thread
    std::thread thread_;
};

}  // namespace pellion::core

#include "background_thread/background_thread_runtime.hpp"

#include <exception>
#include <string>
#include <thread>
#include <variant>

#include "core/log.hpp"
#include "station/ui_context.hpp"

namespace pellion::background_thread {
namespace {
constexpr auto kLogTarget = "pellion::background_thread";
}

core::Task<void> supervise(std::string word,
                           std::function<core::Task<core::Result<void>>()> operation,
                           std::chrono::steady_clock::duration restart_delay) {
    for (;;) {
        // An exception from a library (or bad_alloc) is an error like any other: logged, and
        // the task runs again, instead of ending its supervisor without a trace.
        core::Result<void> result;
        try {
            result = co_await operation();
        } catch (const std::exception& e) {
            result = core::fail(e.what());
        } catch (...) {
            result = core::fail(std::string(kUnknownException));
        }
        if (!result) LOG_ERROR(kLogTarget, "{} errored out: {}", word, result.error().full());
        co_await core::sleep_for(restart_delay);
    }
}

core::Task<void> slow_refresh(station::UiContextContainer ui_context,
                              std::chrono::steady_clock::duration period) {
    for (;;) {
        request_repaint(ui_context);
        co_await core::sleep_for(period);
    }
}

void wait_for_quit(core::QueueReceiver<models::StopRequest> stop_rx,
                   std::chrono::steady_clock::duration period) {
    for (;;) {
        std::this_thread::sleep_for(period);
        auto message = stop_rx.try_receive();
        if (std::holds_alternative<models::StopRequest>(message)) break;
        if (std::get<core::TryReceiveError>(message) == core::TryReceiveError::Disconnected) {
            LOG_ERROR(kLogTarget, "Main thread closed channel prematurely");
            break;
        }
    }
    stop_rx.close();
}

}  // namespace pellion::background_thread

#pragma once

// The pieces of the background thread that tests drive on their own: the task supervisor,
// the slow-refresh trigger and the stop poll.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/channels.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/station_types.hpp"
#include "station/ui_context.hpp"

namespace pellion::background_thread {

inline constexpr auto kTaskRestartDelay = std::chrono::seconds(3);
inline constexpr auto kSlowRefreshPeriod = std::chrono::milliseconds(250);
inline constexpr auto kStopPollPeriod = std::chrono::milliseconds(100);

// The error text of an exception that is not a std::exception.
inline constexpr std::string_view kUnknownException = "Unknown exception";

// Runs `operation` forever: logs a returned error, or the text of an exception it throws, as
// "{word} errored out: {error}" and starts it again after `restart_delay`, also after a
// successful return.
core::Task<void> supervise(std::string word,
                           std::function<core::Task<core::Result<void>>()> operation,
                           std::chrono::steady_clock::duration restart_delay = kTaskRestartDelay);

// Asks the window for a repaint every `period`, once it has shared its GUI context.
core::Task<void> slow_refresh(station::UiContextContainer ui_context,
                              std::chrono::steady_clock::duration period = kSlowRefreshPeriod);

// Blocks the calling thread until a stop request arrives or every sender is gone.
void wait_for_quit(core::QueueReceiver<models::StopRequest> stop_rx,
                   std::chrono::steady_clock::duration period = kStopPollPeriod);

}  // namespace pellion::background_thread

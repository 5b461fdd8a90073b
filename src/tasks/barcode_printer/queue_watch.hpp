#pragma once

// The print server's view of the label queue, asked for beside the print jobs so that the
// health line can say when the queue is stopped or its printer offline.

#include <chrono>

#include "core/runtime.hpp"
#include "models/station_health.hpp"
#include "station/health_cell.hpp"
#include "tasks/barcode_printer/ipp_print.hpp"

namespace pellion::tasks::barcode_printer {

// The shortest time between two questions to the print server about the queue's state.
inline constexpr std::chrono::seconds kQueueWatchPeriod{5};

// What the health line makes of the queue's state: offline when stopped, not accepting jobs or
// its printer reported offline; and the printer's own condition from its state reasons (out of
// labels, jammed, cover open, another fault, a warning).
models::QueueReport queue_report(const QueueState& state);

// Asks the print server for the queue's state, then waits `period`, for ever, each time on a
// connection of its own beside the print jobs. Only `health` hears of the answers and failures.
core::Task<void> watch_queue(PrinterClient client, station::SharedStationHealth health,
                             std::chrono::steady_clock::duration period = kQueueWatchPeriod);

}  // namespace pellion::tasks::barcode_printer

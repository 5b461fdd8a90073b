#include "tasks/barcode_printer/queue_watch.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pellion::tasks::barcode_printer {

QueueReport queue_report(const QueueState& state) {
    std::vector<std::string> why;
    if (state.printer_state == 5) why.emplace_back("the queue is stopped");
    if (!state.accepting_jobs) why.emplace_back("the queue is not accepting jobs");
    for (const std::string& reason : state.reasons) {
        if (reason.find("offline") != std::string::npos)
            why.push_back(fmt::format("the printer is offline ({})", reason));
    }
    if (why.empty()) return {QueueReport::Kind::Fine, {}};
    return {QueueReport::Kind::Offline, fmt::format("{}", fmt::join(why, ", "))};
}

Task<void> watch_queue(PrinterClient client, SharedStationHealth health,
                       std::chrono::steady_clock::duration period) {
    for (;;) {
        auto state = co_await query_queue_state(client);
        if (state) {
            health->queue_reported(queue_report(*state));
        } else {
            health->queue_reported({QueueReport::Kind::Unanswered, state.error().one_line()});
        }
        co_await sleep_for(period);
    }
}

}  // namespace pellion::tasks::barcode_printer

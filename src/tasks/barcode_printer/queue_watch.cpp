#include "tasks/barcode_printer/queue_watch.hpp"
#include "station/health_cell.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pellion::tasks::barcode_printer {

namespace {

// A printer-state-reasons keyword split into its reason and its severity ("-error",
// "-warning", "-report"; none means an error, as RFC 8011 has it).
struct Reason {
    std::string_view base;
    std::string_view severity;
};

Reason split(std::string_view keyword) {
    for (std::string_view suffix : {"-error", "-warning", "-report"}) {
        if (keyword.ends_with(suffix))
            return {keyword.substr(0, keyword.size() - suffix.size()), suffix.substr(1)};
    }
    return {keyword, ""};
}

// The printer's own condition: out of labels, jammed and an open cover by name, any other
// error as a fault; warnings amber. Reports (and the print server's own plain words such as
// "paused" or "none") say nothing about the printer.
std::pair<models::PrinterCondition, std::string> printer_condition(
    const std::vector<std::string>& reasons) {
    std::pair<models::PrinterCondition, std::string> worst{models::PrinterCondition::None, {}};
    for (const std::string& keyword : reasons) {
        const auto [base, severity] = split(keyword);
        if (severity == "report") continue;
        models::PrinterCondition condition = models::PrinterCondition::None;
        const bool warning = severity == "warning";
        if (base == "media-low") {
            condition = models::PrinterCondition::LabelsLow;
        } else if (warning) {
            condition = models::PrinterCondition::Warning;
        } else if (base == "media-empty" || base == "media-needed") {
            condition = models::PrinterCondition::OutOfLabels;
        } else if (base == "media-jam") {
            condition = models::PrinterCondition::Jammed;
        } else if (base == "cover-open" || base == "door-open") {
            condition = models::PrinterCondition::CoverOpen;
        } else if (severity == "error") {
            condition = models::PrinterCondition::Fault;
        }
        // The enumeration runs from worst to mildest.
        if (condition != models::PrinterCondition::None &&
            (worst.first == models::PrinterCondition::None || condition < worst.first))
            worst = {condition, std::string(base)};
    }
    return worst;
}

}  // namespace

models::QueueReport queue_report(const QueueState& state) {
    auto [condition, reason] = printer_condition(state.reasons);
    std::vector<std::string> why;
    if (state.printer_state == 5) why.emplace_back("the queue is stopped");
    if (!state.accepting_jobs) why.emplace_back("the queue is not accepting jobs");
    for (const std::string& reason : state.reasons) {
        if (reason.find("offline") != std::string::npos)
            why.push_back(fmt::format("the printer is offline ({})", reason));
    }
    models::QueueReport report{
        .condition = condition, .condition_reason = std::move(reason), .reasons = state.reasons};
    if (!why.empty()) {
        report.kind = models::QueueReport::Kind::Offline;
        report.detail = fmt::format("{}", fmt::join(why, ", "));
    }
    return report;
}

core::Task<void> watch_queue(PrinterClient client, station::SharedStationHealth health,
                             std::chrono::steady_clock::duration period) {
    for (;;) {
        auto state = co_await query_queue_state(client);
        if (state) {
            health->queue_reported(queue_report(*state));
        } else {
            health->queue_reported(
                {models::QueueReport::Kind::Unanswered, state.error().one_line()});
        }
        co_await core::sleep_for(period);
    }
}

}  // namespace pellion::tasks::barcode_printer

#include "models/station_history.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace pellion::models {
namespace {

std::tm local_tm(RecordTime t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// `minute` minutes after local midnight on the day of `day` moved by `days_later`; mktime
// settles the calendar and the daylight saving time.
RecordTime local_hour(std::tm day, int days_later, int minute) {
    day.tm_mday += days_later;
    day.tm_hour = minute / 60;
    day.tm_min = minute % 60;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&day));
}

}  // namespace

TimeRange shift_around(RecordTime t, const std::vector<int>& starts) {
    const std::tm local = local_tm(t);
    const std::size_t shifts = starts.size();
    if (shifts == 0) return day_around(t);
    const int now = local.tm_hour * 60 + local.tm_min;
    // The last start at or before the minute; before the first one the last shift of the day
    // before is still on.
    std::size_t i = shifts;
    while (i > 0 && starts[i - 1] > now) --i;
    if (i == 0) return {local_hour(local, -1, starts[shifts - 1]), local_hour(local, 0, starts[0])};
    const RecordTime begin = local_hour(local, 0, starts[i - 1]);
    const RecordTime end =
        i < shifts ? local_hour(local, 0, starts[i]) : local_hour(local, 1, starts[0]);
    return {begin, end};
}

TimeRange day_around(RecordTime t) {
    const std::tm local = local_tm(t);
    return {local_hour(local, 0, 0), local_hour(local, 1, 0)};
}

std::string product_name(std::string_view code) {
    auto number = [&]() -> std::optional<int> {
        if (code.size() != 3 || code[1] < '0' || code[1] > '9' || code[2] < '0' || code[2] > '9')
            return std::nullopt;
        return (code[1] - '0') * 10 + (code[2] - '0');
    }();
    if (number && code[0] == 'R') return fmt::format("Ring {}", *number);
    if (number && code[0] == 'K' && *number >= 1) return fmt::format("K model {}", *number - 1);
    return std::string(code);
}

std::string report_text(const HistoryRow& row) {
    if (row.outcome == PairingOutcome::Refused && row.http_status != 0)
        return fmt::format("refused ({})", row.http_status);
    return to_string(row.outcome);
}

bool labels_missing(const HistoryRow& row) {
    if (row.labels_requested == 0) return row.outcome == PairingOutcome::Reported;
    return row.labels_printed - std::min(row.labels_waiting, row.labels_printed) <
           row.labels_requested;
}

bool has_problem(const HistoryRow& row) {
    return row.outcome != PairingOutcome::Reported || labels_missing(row);
}

std::string labels_text(const HistoryRow& row) {
    std::string text;
    if (row.labels_requested == 0) {
        // A pairing that was not reported asks for no labels.
        if (row.outcome == PairingOutcome::Reported) text = "not printed";
    } else if (row.labels_printed == 0) {
        text = "not printed";
    } else if (row.labels_printed < row.labels_requested && row.labels_failed > 0) {
        text = fmt::format("{}/{} failed", row.labels_printed, row.labels_requested);
    } else if (row.labels_waiting > 0) {
        text = fmt::format("{} waiting at the printer", row.labels_waiting);
    } else {
        text = fmt::format("{}/{}", std::min(row.labels_printed, row.labels_requested),
                           row.labels_requested);
        // Printed when the printer said it finished them; accepted when the print server took
        // them and nothing more is known.
        if (row.labels_printed >= row.labels_requested)
            text += row.labels_completed >= row.labels_requested ? " printed" : " accepted";
    }
    if (row.reprints > 0) {
        if (!text.empty()) text += ", ";
        text += fmt::format("reprinted \u00d7{}", row.reprints);
    }
    return text;
}

std::string counts_text(const HistoryCounts& counts) {
    std::vector<std::string> parts;
    for (const ProductCount& each : counts.products)
        parts.push_back(fmt::format("{}: {}", product_name(each.product), each.assemblies));
    if (parts.empty()) parts.push_back("no assemblies");
    parts.push_back(fmt::format("wrong products: {}", counts.wrong_products));
    parts.push_back(fmt::format("reports not delivered: {}", counts.reports_not_delivered));
    parts.push_back(fmt::format("labels not printed: {}", counts.labels_not_printed));
    return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

}  // namespace pellion::models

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
    // The day may leave the month (0 or 32), as mktime carries it over.
    day.tm_mday += days_later;
    day.tm_hour = minute / 60;
    day.tm_min = minute % 60;
    day.tm_sec = 0;
    // -1 makes mktime work out daylight saving for the new date; the flag copied from the original
    // day could put the result an hour off.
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
    // With the default starts, 05:00 is minute 300, before 360, so the range runs from yesterday
    // 22:00 to today 06:00.
    if (i == 0) return {local_hour(local, -1, starts[shifts - 1]), local_hour(local, 0, starts[0])};
    const RecordTime begin = local_hour(local, 0, starts[i - 1]);
    // The day's last shift ends at tomorrow's first start: 23:00 gives 22:00 to 06:00.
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
    // Undoes the one that product_code adds, so "K02" gives model 1; "K00" has no model and comes
    // back unchanged.
    if (number && code[0] == 'K' && *number >= 1) return fmt::format("K model {}", *number - 1);
    return std::string(code);
}

std::string report_text(const HistoryRow& row) {
    if (row.outcome == PairingOutcome::Refused && row.http_status != 0)
        return fmt::format("refused ({})", row.http_status);
    return to_string(row.outcome);
}

bool labels_not_printed(std::uint32_t failed, std::uint32_t unfinished,
                        std::optional<RecordTime> unfinished_since,
                        const std::optional<std::string>& printer_reason, RecordTime now) {
    if (failed > 0) return true;
    if (unfinished == 0) return false;
    if (printer_reason) return true;
    return unfinished_since && now - *unfinished_since > kLabelsLate;
}

namespace {

// Copies of its own request that failed, when no recovery made up for them.
std::uint32_t failed_copies(const HistoryRow& row) {
    return row.labels_printed >= row.labels_requested ? 0 : row.labels_failed;
}

// Copies neither accepted nor failed: not answered by the print server yet, or being checked.
std::uint32_t unanswered_copies(const HistoryRow& row) {
    const std::uint32_t answered = row.labels_printed + row.labels_failed;
    return std::max(row.labels_requested > answered ? row.labels_requested - answered : 0,
                    row.labels_checking);
}

// Copies on their way: waiting at the printer, or for the print server's answer.
std::uint32_t unfinished_copies(const HistoryRow& row) {
    return row.labels_waiting + unanswered_copies(row);
}

}  // namespace

bool labels_missing(const HistoryRow& row, RecordTime now) {
    if (row.outcome != PairingOutcome::Reported) return false;
    if (row.labels_requested == 0) return true;
    return labels_not_printed(failed_copies(row), unfinished_copies(row), row.waiting_since,
                              row.printer_reason, now);
}

bool has_problem(const HistoryRow& row, RecordTime now) {
    return row.outcome != PairingOutcome::Reported || labels_missing(row, now);
}

std::string labels_text(const HistoryRow& row, RecordTime now) {
    std::string text;
    if (row.labels_requested == 0) {
        // A pairing that was not reported asks for no labels.
        if (row.outcome == PairingOutcome::Reported) text = "not printed";
    } else if (failed_copies(row) > 0) {
        text = row.labels_printed == 0
                   ? "not printed"
                   : fmt::format("{}/{} failed", row.labels_printed, row.labels_requested);
    } else if (row.labels_checking > 0) {
        text = "checking";
    } else if (row.labels_waiting == 0 && unanswered_copies(row) > 0 && labels_missing(row, now)) {
        // The print server never answered and no one is asking any more (a station killed
        // while printing): not printed.
        text = row.labels_printed == 0
                   ? "not printed"
                   : fmt::format("{}/{} printed", row.labels_printed, row.labels_requested);
    } else if (const std::uint32_t unfinished = unfinished_copies(row); unfinished > 0) {
        text = fmt::format("{} waiting", unfinished);
    } else {
        // Printed when the printer said it finished them; accepted when the print server took
        // them and nothing more is known.
        text = fmt::format("{}/{} {}", row.labels_requested, row.labels_requested,
                           row.labels_completed >= row.labels_requested ? "printed" : "accepted");
    }
    if (row.reprints > 0) {
        if (!text.empty()) text += " ";
        text += fmt::format("+{}", row.reprints);
    }
    return text;
}

std::string labels_detail(const HistoryRow& row, RecordTime now) {
    std::vector<std::string> lines;
    const std::uint32_t unfinished = unfinished_copies(row);
    if (row.labels_requested == 0) {
        if (row.outcome == PairingOutcome::Reported) lines.push_back("No labels were asked for");
    } else if (failed_copies(row) > 0) {
        lines.push_back(fmt::format(
            "{} of {} labels failed: refused by the print server, or aborted or canceled at the "
            "printer",
            std::min(row.labels_failed, row.labels_requested), row.labels_requested));
    } else if (unfinished == 0) {
        lines.push_back(row.labels_completed >= row.labels_requested
                            ? fmt::format("{} of {} labels printed: the printer finished them",
                                          row.labels_requested, row.labels_requested)
                            : fmt::format("{} of {} labels taken by the print server; their end "
                                          "at the printer is not known",
                                          row.labels_requested, row.labels_requested));
    }
    if (unfinished > 0) {
        std::string line;
        if (row.labels_waiting > 0)
            line = fmt::format("{} waiting at the printer", row.labels_waiting);
        if (row.labels_checking > 0) {
            if (!line.empty()) line += ", ";
            line += fmt::format("{} checked with the printer: the print server's answer was lost",
                                row.labels_checking);
        }
        if (const std::uint32_t rest = unanswered_copies(row) - row.labels_checking) {
            if (!line.empty()) line += ", ";
            line += fmt::format("{} not answered by the print server yet", rest);
        }
        if (row.waiting_since) {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
                std::max(now - *row.waiting_since, RecordTime::duration::zero()));
            line += waited < std::chrono::minutes(1)
                        ? fmt::format(", for {} s", waited.count())
                        : fmt::format(", for {} min", waited.count() / 60);
        }
        if (row.printer_reason) line += fmt::format(" ({})", *row.printer_reason);
        lines.push_back(std::move(line));
    }
    if (row.reprints > 0)
        lines.push_back(
            fmt::format("Reprinted {} {}", row.reprints, row.reprints == 1 ? "time" : "times"));
    return fmt::format("{}", fmt::join(lines, "\n"));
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

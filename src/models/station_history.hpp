#pragma once

// The journal as the "History" tab sees it: pages of assemblies newest first with their label
// outcomes, and the counts for the shift and the day. Plain values: the journal's reader makes
// them off the window's thread and the window only copies them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/station_record_types.hpp"

namespace pellion::models {

// The shifts of the line by default, as minutes after local midnight: 06:00–14:00,
// 14:00–22:00 and 22:00–06:00. A plant sets its own with PELLION_SHIFTS.
inline const std::vector<int> kDefaultShiftStarts{6 * 60, 14 * 60, 22 * 60};

// Rows the tab asks for at a time.
inline constexpr std::size_t kHistoryPageRows = 50;

// [begin, end) in wall-clock time.
struct TimeRange {
    RecordTime begin{};
    RecordTime end{};
    bool operator==(const TimeRange&) const = default;
};

// The shift that `t` falls in, by the local clock, of the shifts starting at `starts` (minutes
// after midnight, ascending, at least one). A shift across a change of daylight saving time is
// an hour longer or shorter.
TimeRange shift_around(RecordTime t, const std::vector<int>& starts = kDefaultShiftStarts);
// The local day that `t` falls in.
TimeRange day_around(RecordTime t);

// One assembly (a pairing) with the outcome of its report and its labels.
struct HistoryRow {
    AssemblyId id{};
    // The journal file's own id.
    std::string journal{};
    RecordTime time{};
    std::string product{};  // the code, "R07", "K02"
    std::string product_serial{};
    std::string board{};
    std::optional<std::string> battery{};
    PairingOutcome outcome = PairingOutcome::Reported;
    int http_status = 0;
    std::string error{};
    // The copies of its own label request, the copies accepted of it and of its recoveries,
    // the copies that failed, and the reprints asked for. Of the accepted ones: those still
    // waiting at the printer and those the printer is known to have finished (the rest were
    // accepted with no end known).
    std::uint32_t labels_requested = 0;
    std::uint32_t labels_printed = 0;
    std::uint32_t labels_failed = 0;
    std::uint32_t labels_waiting = 0;
    std::uint32_t labels_completed = 0;
    std::uint32_t reprints = 0;
    // Copies whose print server answer was lost, being asked about again (neither accepted nor
    // failed).
    std::uint32_t labels_checking = 0;
    // Since when the oldest of its copies not finished waits: at the printer, or for the
    // print server's answer (then since the labels were asked for).
    std::optional<RecordTime> waiting_since{};
    // Why the printer holds them, when it said (out of labels, jammed, cover open, stopped).
    std::optional<std::string> printer_reason{};
    AssemblyRef ref() const { return {journal, id}; }
    bool operator==(const HistoryRow&) const = default;
};

// Copies still on their way after this long are late: not printed, whatever the printer says.
inline constexpr std::chrono::minutes kLabelsLate{10};

// The one rule for labels "not printed" (the History row's red and the shift's count): a copy
// failed, or `unfinished` copies (waiting at the printer, or for the print server's answer)
// wait for a reason the printer gave or have waited, the oldest since `unfinished_since`, for
// more than kLabelsLate. Copies on their way in their first seconds are not counted.
bool labels_not_printed(std::uint32_t failed, std::uint32_t unfinished,
                        std::optional<RecordTime> unfinished_since,
                        const std::optional<std::string>& printer_reason, RecordTime now);

// "Ring 7" for "R07", "K model 1" for "K02"; an unknown code as it is.
std::string product_name(std::string_view code);
// "reported", "refused (409)", "not delivered", "wrong product".
std::string report_text(const HistoryRow& row);
// What became of the row's labels at a glance, as of `now`: "2/2 printed", "2 waiting",
// "1/2 failed", "checking", "not printed", "2/2 accepted" (no end known), "2/2 printed +2"
// (reprinted twice); empty when no labels were due. labels_detail() says it at length, for
// the hover.
std::string labels_text(const HistoryRow& row, RecordTime now);
std::string labels_detail(const HistoryRow& row, RecordTime now);
// A reported assembly whose labels are not printed, by labels_not_printed().
bool labels_missing(const HistoryRow& row, RecordTime now);
// Whether the row is marked red: the report did not go through or labels_missing().
bool has_problem(const HistoryRow& row, RecordTime now);

struct ProductCount {
    std::string product{};  // the code
    std::uint64_t assemblies = 0;
    bool operator==(const ProductCount&) const = default;
};

struct HistoryCounts {
    // Pairings per product, wrong products left out, in the order of the codes.
    std::vector<ProductCount> products{};
    std::uint64_t wrong_products = 0;
    // Refused or not delivered.
    std::uint64_t reports_not_delivered = 0;
    // Reported assemblies whose labels are not printed, by labels_missing().
    std::uint64_t labels_not_printed = 0;
    bool operator==(const HistoryCounts&) const = default;
};

// "Ring 7: 112 · K model 1: 40 · wrong products: 2 · reports not delivered: 1 · labels not
// printed: 3".
std::string counts_text(const HistoryCounts& counts);

// What the tab asks of the journal. A newer request supersedes one still running.
struct HistoryRequest {
    std::uint64_t sequence = 0;
    // Part of a product, board or battery serial, any case; empty: every assembly.
    std::string filter{};
    // Rows [offset, offset + limit) of the assemblies that match, newest first.
    std::size_t offset = 0;
    std::size_t limit = kHistoryPageRows;
    // The unfiltered list's newest assembly as its first page found it (0: the newest now),
    // so that later pages keep their places while assemblies are added.
    AssemblyId newest{};
    // The unfiltered list: the last row of the page before, when the tab has it; the page
    // starts below it (ids have gaps where retention or a failed write left them).
    AssemblyId before{};
    // Also count the shift and the day around `now`.
    bool counts = false;
    RecordTime now{};
    // The shifts' starts (minutes after midnight); empty: the shifts are not known (a setting
    // that does not parse), and only the day is counted.
    std::vector<int> shift_starts = kDefaultShiftStarts;
    bool operator==(const HistoryRequest&) const = default;
};

struct HistoryResult {
    std::uint64_t sequence = 0;
    std::string filter{};
    std::size_t offset = 0;
    std::vector<HistoryRow> rows{};
    // How many assemblies match, when it was cheap to know (a search's matches); else `more`
    // tells whether rows follow this page.
    std::optional<std::size_t> total{};
    bool more = false;
    // The unfiltered list's newest assembly that this page counts from.
    AssemblyId newest{};
    std::optional<HistoryCounts> shift{};
    std::optional<HistoryCounts> today{};
    TimeRange shift_range{};
    // The query failed (journal missing, busy, unreadable); nothing else is set.
    std::string error{};
    bool operator==(const HistoryResult&) const = default;
};

// The background's side of the tab. Neither call waits.
class HistorySource {
  public:
    virtual ~HistorySource() = default;
    // Runs `request` off the window's thread, dropping or interrupting an earlier one.
    virtual void request_history(HistoryRequest request) = 0;
    // The newest result not taken yet.
    virtual std::optional<HistoryResult> take_history() = 0;
};

}  // namespace pellion::models

#pragma once

// The "History" tab's state: the counts for the shift and the day, the assemblies newest first
// page by page, and the find field. The queries run behind the handle; this state asks for
// them and takes their results, and never waits. Plain functions, so tests drive it without a
// window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "background_thread/background_thread_handle.hpp"
#include "models/station_history.hpp"

namespace pellion::tabs {

// The find field's longest text; serials are much shorter.
inline constexpr std::size_t kFindFieldSize = 64;

struct History {
    // Asks for the first page of the current filter and the counts around `now`: the tab was
    // opened. What is shown stays until the answer comes.
    void refresh(background_thread::BackgroundThreadHandle& handle, models::RecordTime now);
    // A new text in the find field: asks for its first page, superseding what is on its way.
    void set_filter(background_thread::BackgroundThreadHandle& handle, std::string text);
    // Takes the newest result from the handle, if any; results of superseded requests are
    // dropped.
    void take(background_thread::BackgroundThreadHandle& handle);
    // Rows [first, end) are on screen: asks for the first page among them not here yet,
    // unless a request is on its way already.
    void want_rows(background_thread::BackgroundThreadHandle& handle, std::size_t first,
                   std::size_t end);
    // A scanned label's product serial: it fills the find field, narrows the list to that
    // assembly and marks its rows.
    void find_scanned(background_thread::BackgroundThreadHandle& handle, std::string serial);
    // The row is of the product serial a scanned label looked up, still in the field.
    bool is_found(const models::HistoryRow& row) const {
        return !found.empty() && found == shown_filter && row.product_serial == found;
    }
    // "Reprint" on a row: one label, on record as a reprint of that assembly.
    void reprint(background_thread::BackgroundThreadHandle& handle, const models::HistoryRow& row);

    // Rows the list scrolls through: all that match when known, else those here and one
    // more while more follow.
    std::size_t row_count() const;
    // The row at `index` newest first, when its page is here.
    const models::HistoryRow* row(std::size_t index) const;
    // A request is on its way: the tab shows a quiet "…".
    bool waiting() const { return pending.has_value(); }

    // What the find field holds (edited in place by the field).
    char field[kFindFieldSize] = {};
    std::string filter;
    // The product serial of the last scanned label, while the field holds it.
    std::string found;
    // The list of the newest result: its filter, its pages by number, how many match.
    std::string shown_filter;
    std::map<std::size_t, std::vector<models::HistoryRow>> pages;
    std::optional<std::size_t> total;
    bool more = false;
    models::AssemblyId newest{};
    bool loaded = false;
    std::optional<models::HistoryCounts> shift;
    std::optional<models::HistoryCounts> today;
    models::TimeRange shift_range{};
    // The last query's error, shown until one succeeds.
    std::string error;

    std::optional<models::HistoryRequest> pending;
    std::uint64_t next_sequence = 1;
    // The counts go with the next first page: asked by refresh and not answered yet.
    bool counts_due = true;
    models::RecordTime counts_now{};

  private:
    void ask(background_thread::BackgroundThreadHandle& handle, std::size_t offset);
};

// A row's time, local: "14:03:07" on the day of `today`, "2024-05-02 14:03" on another, so the
// column stays narrow for the rows a shift looks at.
std::string row_time_text(models::RecordTime time, models::RecordTime today);
// "06:00–14:00".
std::string shift_text(const models::TimeRange& shift);

}  // namespace pellion::tabs

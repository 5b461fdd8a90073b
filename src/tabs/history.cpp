#include "tabs/history.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace pellion::tabs {
namespace {

std::string local_text(models::RecordTime time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

}  // namespace

std::string row_time_text(models::RecordTime time, models::RecordTime today) {
    if (local_text(time, "%Y-%m-%d") == local_text(today, "%Y-%m-%d"))
        return local_text(time, "%H:%M:%S");
    return local_text(time, "%Y-%m-%d %H:%M");
}

std::string shift_text(const models::TimeRange& shift) {
    return local_text(shift.begin, "%H:%M") + "\u2013" + local_text(shift.end, "%H:%M");
}

void History::ask(background_thread::BackgroundThreadHandle& handle, std::size_t offset) {
    models::HistoryRequest request;
    request.sequence = next_sequence++;
    request.filter = filter;
    request.offset = offset;
    request.limit = models::kHistoryPageRows;
    // Counts go with a first page only: a later page of the same list does not supersede them.
    request.counts = counts_due && offset == 0;
    request.now = counts_now;
    // Later pages of the unfiltered list count from the newest row the first page saw, and go
    // on below the last row of the page before when it is here.
    if (offset > 0 && filter.empty()) {
        request.newest = newest;
        auto before = pages.find(offset / models::kHistoryPageRows - 1);
        if (shown_filter.empty() && before != pages.end() && !before->second.empty())
            request.before = before->second.back().id;
    }
    pending = request;
    handle.request_history(std::move(request));
}

void History::refresh(background_thread::BackgroundThreadHandle& handle, models::RecordTime now) {
    counts_due = true;
    counts_now = now;
    ask(handle, 0);
}

void History::set_filter(background_thread::BackgroundThreadHandle& handle, std::string text) {
    if (text == filter && (pending || loaded)) return;
    filter = std::move(text);
    ask(handle, 0);
}

void History::take(background_thread::BackgroundThreadHandle& handle) {
    auto result = handle.receive_history();
    if (!result) return;
    if (!pending || result->sequence != pending->sequence) return;
    pending.reset();
    if (!result->error.empty()) {
        error = std::move(result->error);
        return;
    }
    error.clear();
    if (result->offset == 0 || result->filter != shown_filter) {
        // A new list: the rows of the one before may have moved.
        pages.clear();
        shown_filter = result->filter;
    }
    loaded = true;
    total = result->total;
    if (result->offset == 0) newest = result->newest;
    more = result->more;
    pages[result->offset / models::kHistoryPageRows] = std::move(result->rows);
    if (result->today) {
        shift = std::move(result->shift);
        today = std::move(result->today);
        shift_range = result->shift_range;
        counts_due = false;
    }
}

std::size_t History::row_count() const {
    if (total) return *total;
    // Pages arrive in order while the total is not known: count the run from the first.
    std::size_t rows = 0;
    for (std::size_t page = 0; pages.contains(page); ++page) rows += pages.at(page).size();
    // After full pages the extra row's index falls on the first missing page, so scrolling to it
    // makes want_rows ask for that page.
    return rows + (more ? 1 : 0);
}

const models::HistoryRow* History::row(std::size_t index) const {
    auto it = pages.find(index / models::kHistoryPageRows);
    if (it == pages.end()) return nullptr;
    const std::size_t at = index % models::kHistoryPageRows;
    return at < it->second.size() ? &it->second[at] : nullptr;
}

void History::want_rows(background_thread::BackgroundThreadHandle& handle, std::size_t first,
                        std::size_t end) {
    if (pending || !loaded || shown_filter != filter || first >= end) return;
    for (std::size_t page = first / models::kHistoryPageRows; page * models::kHistoryPageRows < end;
         ++page) {
        if (!pages.contains(page)) {
            ask(handle, page * models::kHistoryPageRows);
            return;
        }
    }
}

void History::reprint(background_thread::BackgroundThreadHandle& handle,
                      const models::HistoryRow& row) {
    handle.reprint_assembly(row.ref(), row.product_serial);
}

}  // namespace pellion::tabs

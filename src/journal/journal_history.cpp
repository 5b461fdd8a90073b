#include "journal/journal_history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "journal/journal.hpp"
#include "station/ui_context.hpp"

namespace pellion::journal {
namespace {

// An assembly with the sums of its label requests: its own copies; those accepted and failed
// of it and of its recoveries; the reprints; since when the oldest copy not finished waits (at
// the printer, or for the print server's answer since its request). Each is an index lookup by
// assembly.
constexpr const char* kRowColumns = R"sql(
SELECT a.id, a.at, a.product, a.product_serial, a.board, a.battery, a.outcome, a.http_status,
  a.error,
  COALESCE((SELECT SUM(r.copies) FROM label_requests r
            WHERE r.assembly_id = a.id AND r.purpose = 'assembly'), 0),
  COALESCE((SELECT SUM(r.accepted) FROM label_requests r
            WHERE r.assembly_id = a.id AND r.purpose <> 'reprint'), 0),
  COALESCE((SELECT SUM(r.failed) FROM label_requests r
            WHERE r.assembly_id = a.id AND r.purpose <> 'reprint'), 0),
  (SELECT COUNT(*) FROM label_requests r WHERE r.assembly_id = a.id AND r.purpose = 'reprint'),
  COALESCE((SELECT SUM(r.waiting) FROM label_requests r
            WHERE r.assembly_id = a.id AND r.purpose <> 'reprint'), 0),
  COALESCE((SELECT SUM(r.completed) FROM label_requests r
            WHERE r.assembly_id = a.id AND r.purpose <> 'reprint'), 0),
  (SELECT MIN(t) FROM (
     SELECT c.at AS t FROM label_requests r JOIN copies c ON c.request_id = r.id
     WHERE r.assembly_id = a.id AND r.purpose <> 'reprint' AND c.job_state = 'waiting'
     UNION ALL
     SELECT r.at FROM label_requests r
     WHERE r.assembly_id = a.id AND r.purpose <> 'reprint' AND r.accepted + r.failed < r.copies)),
  COALESCE((SELECT SUM(r.checking) FROM label_requests r
            WHERE r.assembly_id = a.id AND r.purpose <> 'reprint'), 0),
  (SELECT MAX(c.waiting_reason) FROM label_requests r JOIN copies c ON c.request_id = r.id
   WHERE r.assembly_id = a.id AND r.purpose <> 'reprint' AND c.state = 'waiting')
FROM assemblies a
)sql";

// Per product and outcome in a time range.
constexpr const char* kCountsQuery = R"sql(
SELECT a.product, a.outcome, COUNT(*)
FROM assemblies a WHERE a.at >= ? AND a.at < ? GROUP BY a.product, a.outcome
)sql";

// The reported assemblies of a time range whose labels may not be printed: not every copy
// taken and finished. labels_missing() decides for each.
constexpr const char* kLabelsUnsettled = R"sql(
 WHERE a.at >= ?1 AND a.at < ?2 AND a.outcome = 'reported' AND (
  COALESCE((SELECT SUM(r.accepted - r.waiting) FROM label_requests r
            WHERE r.assembly_id = a.id AND r.purpose <> 'reprint'), 0) <
  MAX(1, COALESCE((SELECT SUM(r.copies) FROM label_requests r
                   WHERE r.assembly_id = a.id AND r.purpose = 'assembly'), 0))
  OR EXISTS (SELECT 1 FROM label_requests r
             WHERE r.assembly_id = a.id AND r.purpose <> 'reprint' AND
               (r.waiting > 0 OR r.checking > 0)))
)sql";

models::PairingOutcome outcome_of(const std::string& text) {
    for (models::PairingOutcome o :
         {models::PairingOutcome::Reported, models::PairingOutcome::Refused,
          models::PairingOutcome::NotDelivered, models::PairingOutcome::WrongProduct}) {
        if (text == to_string(o)) return o;
    }
    return models::PairingOutcome::NotDelivered;
}

models::HistoryRow row_of(SQLite::Statement& s, const std::string& journal) {
    models::HistoryRow row;
    row.journal = journal;
    row.id = models::AssemblyId{s.getColumn(0).getInt64()};
    row.time = models::RecordTime(std::chrono::milliseconds(s.getColumn(1).getInt64()));
    row.product = s.getColumn(2).getString();
    row.product_serial = s.getColumn(3).getString();
    row.board = s.getColumn(4).getString();
    if (!s.getColumn(5).isNull()) row.battery = s.getColumn(5).getString();
    row.outcome = outcome_of(s.getColumn(6).getString());
    row.http_status = s.getColumn(7).getInt();
    row.error = s.getColumn(8).getString();
    row.labels_requested = static_cast<std::uint32_t>(s.getColumn(9).getInt64());
    row.labels_printed = static_cast<std::uint32_t>(s.getColumn(10).getInt64());
    row.labels_failed = static_cast<std::uint32_t>(s.getColumn(11).getInt64());
    row.reprints = static_cast<std::uint32_t>(s.getColumn(12).getInt64());
    row.labels_waiting = static_cast<std::uint32_t>(s.getColumn(13).getInt64());
    row.labels_completed = static_cast<std::uint32_t>(s.getColumn(14).getInt64());
    if (!s.getColumn(15).isNull())
        row.waiting_since =
            models::RecordTime(std::chrono::milliseconds(s.getColumn(15).getInt64()));
    row.labels_checking = static_cast<std::uint32_t>(s.getColumn(16).getInt64());
    if (!s.getColumn(17).isNull()) row.printer_reason = s.getColumn(17).getString();
    return row;
}

std::size_t characters(const std::string& text) {
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx and are skipped: "é1" is
    // three bytes but two characters.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// The filter as one FTS5 phrase: quoted, quotes doubled, so that no character of it is
// taken for query syntax.
std::string fts_phrase(const std::string& filter) {
    std::string phrase = "\"";
    for (char c : filter) {
        // The filter a"b becomes "a""b", which FTS5 reads as one phrase containing a quote.
        if (c == '"') phrase += '"';
        phrase += c;
    }
    return phrase + "\"";
}

// The filter as a LIKE pattern for any part of a value; its own % and _ are plain characters.
std::string like_pattern(const std::string& filter) {
    std::string pattern = "%";
    for (char c : filter) {
        // The backslash is escaped as well, since the query names it as the ESCAPE character: 50%
        // becomes %50\%%.
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// Rings first, then K, each by number.
bool product_before(const models::ProductCount& a, const models::ProductCount& b) {
    const bool a_ring = a.product.starts_with('R');
    const bool b_ring = b.product.starts_with('R');
    if (a_ring != b_ring) return a_ring;
    return a.product < b.product;
}

}  // namespace

HistoryReader::HistoryReader(std::unique_ptr<SQLite::Database> db, std::filesystem::path path)
    : db_(std::move(db)), path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    SQLite::Statement id(*db_, "SELECT journal_id FROM journal_info WHERE one = 1");
    if (id.executeStep()) journal_id_ = id.getColumn(0).getString();
}

bool HistoryReader::reads_current_file() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}
HistoryReader::~HistoryReader() = default;

core::Result<std::unique_ptr<HistoryReader>> HistoryReader::open(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / kJournalFileName;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return core::fail(fmt::format("No journal at {} yet", path.string()));
    auto opened = core::catching(
        "Opening the journal to read", [&]() -> core::Result<std::unique_ptr<HistoryReader>> {
            auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY,
                                                         static_cast<int>(kBusyTimeout.count()));
            const int version = db->execAndGet("PRAGMA user_version").getInt();
            if (version != kSchemaVersion) {
                return core::fail(
                    fmt::format("The journal's schema version is {}, this program reads {}",
                                version, kSchemaVersion));
            }
            return std::unique_ptr<HistoryReader>(new HistoryReader(std::move(db), path));
        });
    return opened;
}

void HistoryReader::interrupt() {
    // SQLite allows this call from another thread as long as the connection stays open;
    // HistoryService ensures that by calling it under its mutex, through `running_`.
    sqlite3_interrupt(db_->getHandle());
}

core::Result<std::vector<models::HistoryRow>> HistoryReader::rows_by_id(
    const std::vector<std::int64_t>& ids) {
    std::vector<models::HistoryRow> rows;
    if (ids.empty()) return rows;
    // Only the number of placeholders comes from here; the ids are bound.
    std::string sql = std::string(kRowColumns) + " WHERE a.id IN (?";
    for (std::size_t i = 1; i < ids.size(); ++i) sql += ",?";
    sql += ") ORDER BY a.id DESC";
    SQLite::Statement s(*db_, sql);
    for (std::size_t i = 0; i < ids.size(); ++i) s.bind(static_cast<int>(i + 1), ids[i]);
    while (s.executeStep()) rows.push_back(row_of(s, journal_id_));
    return rows;
}

core::Result<void> HistoryReader::page(const models::HistoryRequest& request,
                                       models::HistoryResult& result) {
    return core::catching("Reading the journal's assemblies", [&]() -> core::Result<void> {
        const std::string& filter = request.filter;
        const std::size_t offset = request.offset;
        const std::size_t limit = request.limit;
        const auto offset64 = static_cast<std::int64_t>(offset);
        const auto limit64 = static_cast<std::int64_t>(limit);
        std::vector<models::HistoryRow>& rows = result.rows;
        if (filter.empty()) {
            // Ids have gaps (retention, a write that failed, a fresh file): a page starts below
            // the last row of the page before when the tab has it, a walk down the key, and
            // else skips `offset` rows of it.
            SQLite::Statement top(*db_, "SELECT MAX(id) FROM assemblies");
            top.executeStep();
            const std::int64_t highest = top.getColumn(0).getInt64();
            const std::int64_t newest =
                request.newest.value > 0 ? std::min(request.newest.value, highest) : highest;
            // Not counted: counting every row below the page costs a walk of the whole key
            // (a third of a second at ten years). One row more than the page tells whether
            // the list goes on, and the tab scrolls on page by page.
            if (request.before.value > 0) {
                SQLite::Statement s(
                    *db_, std::string(kRowColumns) + " WHERE a.id < ? ORDER BY a.id DESC LIMIT ?");
                s.bind(1, std::min(request.before.value, newest + 1));
                s.bind(2, limit64 + 1);
                while (s.executeStep()) rows.push_back(row_of(s, journal_id_));
            } else {
                SQLite::Statement s(*db_,
                                    std::string(kRowColumns) +
                                        " WHERE a.id <= ? ORDER BY a.id DESC LIMIT ? OFFSET ?");
                s.bind(1, newest);
                s.bind(2, limit64 + 1);
                s.bind(3, offset64);
                while (s.executeStep()) rows.push_back(row_of(s, journal_id_));
            }
            result.newest = models::AssemblyId{newest};
            result.total.reset();
            result.more = rows.size() > limit;
            if (result.more) rows.pop_back();
            return {};
        }
        if (characters(filter) >= kTrigramFilterLength) {
            // The first page searches afresh; the pages after it slice the same matches.
            if (offset == 0 || filter != cached_filter_) {
                cached_filter_.clear();
                cached_ids_.clear();
                SQLite::Statement s(*db_,
                                    "SELECT rowid FROM assemblies_search WHERE assemblies_search "
                                    "MATCH ?");
                s.bind(1, fts_phrase(filter));
                std::vector<std::int64_t> ids;
                while (s.executeStep()) ids.push_back(s.getColumn(0).getInt64());
                // FTS5 gives its matches oldest first; asking it for the reverse order costs
                // about as much again as the search.
                std::sort(ids.rbegin(), ids.rend());
                cached_ids_ = std::move(ids);
                cached_filter_ = filter;
            }
            const std::size_t from = std::min(offset, cached_ids_.size());
            const std::size_t to = std::min(from + limit, cached_ids_.size());
            auto found = rows_by_id({cached_ids_.begin() + static_cast<std::ptrdiff_t>(from),
                                     cached_ids_.begin() + static_cast<std::ptrdiff_t>(to)});
            if (!found) return std::unexpected(std::move(found.error()));
            rows = std::move(*found);
            result.total = cached_ids_.size();
            result.more = to < cached_ids_.size();
            return {};
        }
        // Too short for trigrams: most rows match, so the scan ends soon after the page.
        SQLite::Statement s(*db_, std::string(kRowColumns) +
                                      " WHERE a.product_serial LIKE ?1 ESCAPE '\\' OR a.board LIKE "
                                      "?1 ESCAPE '\\' OR a.battery LIKE ?1 ESCAPE '\\' "
                                      "ORDER BY a.id DESC LIMIT ?2 OFFSET ?3");
        s.bind(1, like_pattern(filter));
        s.bind(2, limit64 + 1);
        s.bind(3, offset64);
        while (s.executeStep()) rows.push_back(row_of(s, journal_id_));
        result.more = rows.size() > limit;
        if (result.more) rows.pop_back();
        result.total.reset();
        return {};
    });
}

core::Result<models::HistoryCounts> HistoryReader::counts(models::TimeRange range,
                                                          models::RecordTime now) {
    return core::catching(
        "Counting the journal's assemblies", [&]() -> core::Result<models::HistoryCounts> {
            SQLite::Statement s(*db_, kCountsQuery);
            s.bind(1, to_millis(range.begin));
            s.bind(2, to_millis(range.end));
            models::HistoryCounts counts;
            while (s.executeStep()) {
                const std::string product = s.getColumn(0).getString();
                const models::PairingOutcome outcome = outcome_of(s.getColumn(1).getString());
                const auto n = static_cast<std::uint64_t>(s.getColumn(2).getInt64());
                if (outcome == models::PairingOutcome::WrongProduct) {
                    counts.wrong_products += n;
                    continue;
                }
                if (outcome != models::PairingOutcome::Reported) counts.reports_not_delivered += n;
                auto it = std::find_if(
                    counts.products.begin(), counts.products.end(),
                    [&](const models::ProductCount& c) { return c.product == product; });
                if (it == counts.products.end()) {
                    counts.products.push_back({product, n});
                } else {
                    it->assemblies += n;
                }
            }
            std::sort(counts.products.begin(), counts.products.end(), product_before);
            // The same rule as the rows' red, so the line and the list agree.
            SQLite::Statement unsettled(*db_, std::string(kRowColumns) + kLabelsUnsettled);
            unsettled.bind(1, to_millis(range.begin));
            unsettled.bind(2, to_millis(range.end));
            while (unsettled.executeStep()) {
                if (models::labels_missing(row_of(unsettled, journal_id_), now))
                    ++counts.labels_not_printed;
            }
            return counts;
        });
}

core::Result<models::HistoryResult> HistoryReader::run(const models::HistoryRequest& request) {
    models::HistoryResult result;
    result.sequence = request.sequence;
    result.filter = request.filter;
    result.offset = request.offset;
    if (auto paged = page(request, result); !paged)
        return std::unexpected(std::move(paged.error()));
    if (request.counts) {
        if (!request.shift_starts.empty()) {
            result.shift_range = models::shift_around(request.now, request.shift_starts);
            auto shift = counts(result.shift_range, request.now);
            if (!shift) return std::unexpected(std::move(shift.error()));
            result.shift = std::move(*shift);
        }
        auto today = counts(models::day_around(request.now), request.now);
        if (!today) return std::unexpected(std::move(today.error()));
        result.today = std::move(*today);
    }
    return result;
}

HistoryService::HistoryService(station::UiContextContainer ui_context, HistoryServiceConfig config)
    : ui_context_(std::move(ui_context)), config_(std::move(config)) {
    thread_ = std::thread([this] { run(); });
}

HistoryService::~HistoryService() {
    stop();
}

void HistoryService::stop() {
    {
        std::lock_guard lock(mutex_);
        // Makes a repeated call harmless, such as the destructor's after an explicit stop().
        if (stopping_) return;
        stopping_ = true;
        // Interrupted under the lock, because the worker clears `running_` under it before it can
        // destroy the reader.
        if (running_) running_->interrupt();
    }
    wake_.notify_all();
    // Joined without the lock, which the worker needs in order to finish.
    if (thread_.joinable()) thread_.join();
}

void HistoryService::request_history(models::HistoryRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            models::HistoryResult result;
            result.sequence = request.sequence;
            result.filter = request.filter;
            result.offset = request.offset;
            result.error = "The journal is closed";
            result_ = std::move(result);
            return;
        }
        request.shift_starts = config_.shift_starts;
        waiting_ = std::move(request);
        if (running_) running_->interrupt();
    }
    wake_.notify_one();
}

std::optional<models::HistoryResult> HistoryService::take_history() {
    std::lock_guard lock(mutex_);
    return std::exchange(result_, std::nullopt);
}

void HistoryService::run() {
    std::unique_ptr<HistoryReader> reader;
    for (;;) {
        models::HistoryRequest request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || waiting_; });
            if (stopping_) break;
            request = std::move(*waiting_);
            waiting_.reset();
        }
        core::Result<models::HistoryResult> answer = [&]() -> core::Result<models::HistoryResult> {
            // A journal set aside since: the fresh file is read from now on.
            if (reader && !reader->reads_current_file()) reader.reset();
            if (!reader) {
                auto dir = config_.dir();
                if (!dir) return std::unexpected(std::move(dir.error()));
                auto opened = HistoryReader::open(*dir);
                if (!opened) return std::unexpected(std::move(opened.error()));
                reader = std::move(*opened);
            }
            {
                std::lock_guard lock(mutex_);
                running_ = reader.get();
            }
            auto ran = reader->run(request);
            std::lock_guard lock(mutex_);
            running_ = nullptr;
            return ran;
        }();
        models::HistoryResult result;
        if (answer) {
            result = std::move(*answer);
        } else {
            result.sequence = request.sequence;
            result.filter = request.filter;
            result.offset = request.offset;
            result.error = answer.error().one_line();
            // Opened afresh next time: the file may have been replaced or fixed meanwhile.
            reader.reset();
        }
        {
            std::lock_guard lock(mutex_);
            // A newer request makes this one moot, interrupted or not.
            if (stopping_) break;
            if (waiting_) continue;
            result_ = std::move(result);
        }
        if (ui_context_) request_repaint(ui_context_);
    }
    std::lock_guard lock(mutex_);
    running_ = nullptr;
}

}  // namespace pellion::journal

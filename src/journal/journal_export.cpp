#include "journal/journal_export.hpp"

#include <ctime>
#include <limits>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "journal/journal.hpp"
#include "journal/journal_paths.hpp"

namespace pellion::journal {
namespace {

core::Result<std::chrono::year_month_day> parse_date(std::string_view option,
                                                     std::string_view text) {
    auto bad = [&] {
        return core::fail(fmt::format("{} expects a date as YYYY-MM-DD, not '{}'", option, text));
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
    int parts[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t lengths[3] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < lengths[i]; ++k) {
            const char c = text[starts[i] + k];
            if (c < '0' || c > '9') return bad();
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    const std::chrono::year_month_day date{std::chrono::year(parts[0]),
                                           std::chrono::month(static_cast<unsigned>(parts[1])),
                                           std::chrono::day(static_cast<unsigned>(parts[2]))};
    if (!date.ok()) return bad();
    return date;
}

// Local midnight at the start of `date`, in milliseconds since the epoch.
std::int64_t local_midnight(std::chrono::year_month_day date) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2024-05-02 is stored as 124, 4, 2.
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    // A negative value has mktime work out whether daylight saving applies on that date; 0 would
    // shift summer midnights by the saving.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

constexpr const char* kHeader =
    "time,product,product_serial,board,battery,outcome,http_status,error,labels_requested,"
    "labels_printed,label_job_ids,label_errors,labels_waiting,labels_accepted";

// The time and the columns of numbers, which the station makes itself: a negative number stays
// a number. Every other column may hold text from outside (serials, the companion's errors).
bool is_numeric_column(std::size_t column) {
    return column == 0 || column == 6 || column == 8 || column == 9 || column == 10 ||
           column == 12 || column == 13;
}

// Every copy of every label request for the assembly, its own and the reprints and
// recoveries, in the order they were printed, counted by the state the journal keeps for each
// copy (models::CopyState): printed (the printer finished its job), waiting at the printer, or
// accepted with no end known; each refusal and each job that failed at the printer is named
// among the errors.
constexpr const char* kQuery = R"sql(
SELECT a.at, a.product, a.product_serial, a.board, a.battery, a.outcome, a.http_status, a.error,
  (SELECT COALESCE(SUM(r.copies), 0) FROM label_requests r
     WHERE r.assembly_id = a.id AND r.purpose <> 'recovery'),
  (SELECT COUNT(*) FROM copies c JOIN label_requests r ON c.request_id = r.id
     WHERE r.assembly_id = a.id AND c.state = 'printed'),
  (SELECT group_concat(job_id, ' ') FROM (SELECT c.job_id FROM copies c
     JOIN label_requests r ON c.request_id = r.id
     WHERE r.assembly_id = a.id AND c.job_id IS NOT NULL ORDER BY c.id)),
  (SELECT group_concat(error, ' | ') FROM (SELECT COALESCE(c.error, 'job ' || c.job_id || ' ' ||
       c.job_state || COALESCE(' (' || c.job_reasons || ')', '')) AS error FROM copies c
     JOIN label_requests r ON c.request_id = r.id
     WHERE r.assembly_id = a.id AND c.state = 'failed' ORDER BY c.id)),
  (SELECT COUNT(*) FROM copies c JOIN label_requests r ON c.request_id = r.id
     WHERE r.assembly_id = a.id AND c.state = 'waiting'),
  (SELECT COUNT(*) FROM copies c JOIN label_requests r ON c.request_id = r.id
     WHERE r.assembly_id = a.id AND c.state = 'accepted')
FROM assemblies a WHERE a.at >= ? AND a.at < ? ORDER BY a.at, a.id
)sql";

}  // namespace

core::Result<ExportRange> parse_export_range(std::span<const std::string_view> words) {
    ExportRange range;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        std::optional<std::chrono::year_month_day>* slot = word == "--since"   ? &range.since
                                                           : word == "--until" ? &range.until
                                                                               : nullptr;
        if (!slot) return core::fail(fmt::format("unexpected argument '{}'", word));
        if (*slot) return core::fail(fmt::format("{} given twice", word));
        if (i + 1 == words.size()) return core::fail(fmt::format("{} expects a date", word));
        auto date = parse_date(word, words[++i]);
        if (!date) return std::unexpected(std::move(date.error()));
        *slot = *date;
    }
    if (range.since && range.until && *range.since > *range.until)
        return core::fail("--since is later than --until");
    return range;
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside a quoted field is doubled: a"b,c becomes "a""b,c".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string inert_cell(std::string_view text) {
    // front() on an empty view is undefined, hence the test before it.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return std::string(1, '\'').append(text);
    return std::string(text);
}

std::string local_iso8601(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // The sign is taken off before dividing, so it is written once: an offset of -12600 seconds
    // gives 210 minutes, printed as -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
}

core::Result<void> export_journal(const std::filesystem::path& dir, const ExportRange& range,
                                  std::FILE* out, std::FILE* notes) {
    const std::filesystem::path path = dir / kJournalFileName;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return core::fail(fmt::format("no journal at {}", path.string()));
    const std::int64_t from =
        range.since ? local_midnight(*range.since) : std::numeric_limits<std::int64_t>::min();
    const std::int64_t to =
        range.until ? local_midnight(std::chrono::sys_days(*range.until) + std::chrono::days(1))
                    : std::numeric_limits<std::int64_t>::max();
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY, static_cast<int>(kBusyTimeout.count()));
        SQLite::Statement rows(db, kQuery);
        rows.bind(1, from);
        rows.bind(2, to);
        std::string text = std::string(kHeader) + "\r\n";
        while (rows.executeStep()) {
            std::vector<std::string> fields;
            const auto at = std::chrono::system_clock::time_point(
                std::chrono::milliseconds(rows.getColumn(0).getInt64()));
            fields.push_back(local_iso8601(at));
            for (int column = 1; column < 14; ++column) {
                const SQLite::Column value = rows.getColumn(column);
                fields.push_back(value.isNull() ? std::string() : value.getString());
            }
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) text += ',';
                text += csv_field(is_numeric_column(i) ? fields[i] : inert_cell(fields[i]));
            }
            text += "\r\n";
            if (text.size() > 1 << 16) {
                std::fwrite(text.data(), 1, text.size(), out);
                text.clear();
            }
        }
        std::fwrite(text.data(), 1, text.size(), out);
        if (std::fflush(out) != 0 || std::ferror(out))
            return core::fail("Writing the export", core::Error::from_errno(errno));
        // Read-only, the export cannot bring the tables up itself: only the station's writer
        // moves their watermark.
        rows.reset();
        const std::int64_t behind =
            db.execAndGet(
                  "SELECT COUNT(*) FROM events WHERE seq > (SELECT projected_upto FROM "
                  "journal_info)")
                .getInt64();
        if (behind > 0 && notes) {
            std::fprintf(notes,
                         "pellion: %lld journal record%s not in the export yet (the station is "
                         "writing %s, or stopped without closing and has not run since)\n",
                         static_cast<long long>(behind), behind == 1 ? " is" : "s are",
                         behind == 1 ? "it" : "them");
        }
    } catch (const std::exception& e) {
        return core::fail(fmt::format("Reading the journal {}", path.string()),
                          core::Error(e.what()));
    }
    return {};
}

}  // namespace pellion::journal

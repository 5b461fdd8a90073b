#include "journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/state_dir.hpp"

namespace pellion::journal {
namespace {

constexpr auto kLogTarget = "pellion::journal";

// Each step takes the schema from version i to i + 1; all run in one transaction.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the first schema. Times are milliseconds since the epoch (UTC).
    R"sql(
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  started_at INTEGER NOT NULL);
CREATE INDEX runs_started ON runs(started_at);
CREATE TABLE scans(
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('board', 'battery', 'invalid')),
  serial TEXT NOT NULL,
  product_serial TEXT,
  error TEXT,
  battery_year INTEGER,
  outdated INTEGER,
  duration_us INTEGER);
CREATE INDEX scans_at ON scans(at);
CREATE TABLE assemblies(
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  product TEXT NOT NULL,
  product_serial TEXT NOT NULL,
  board TEXT NOT NULL,
  battery TEXT,
  outcome TEXT NOT NULL
    CHECK (outcome IN ('reported', 'refused', 'not delivered', 'wrong product')),
  http_status INTEGER,
  error TEXT,
  report_us INTEGER);
CREATE INDEX assemblies_at ON assemblies(at);
CREATE INDEX assemblies_product_serial ON assemblies(product_serial);
CREATE TABLE label_requests(
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  run_id INTEGER NOT NULL REFERENCES runs(id),
  purpose TEXT NOT NULL CHECK (purpose IN ('assembly', 'reprint', 'recovery')),
  assembly_id INTEGER REFERENCES assemblies(id) ON DELETE SET NULL,
  recovers INTEGER,
  product_serial TEXT NOT NULL,
  copies INTEGER NOT NULL,
  accepted INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  settled TEXT CHECK (settled IN ('recovered', 'dismissed')),
  settled_at INTEGER,
  owed INTEGER NOT NULL DEFAULT 1);
CREATE INDEX label_requests_at ON label_requests(at);
CREATE INDEX label_requests_assembly ON label_requests(assembly_id);
CREATE INDEX label_requests_run ON label_requests(run_id);
CREATE INDEX label_requests_owed ON label_requests(id) WHERE owed = 1;
CREATE TABLE copies(
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  request_id INTEGER REFERENCES label_requests(id) ON DELETE CASCADE,
  job_id INTEGER,
  error TEXT,
  duration_us INTEGER);
CREATE INDEX copies_at ON copies(at);
CREATE INDEX copies_request ON copies(request_id);
)sql",
    // 1 -> 2: substring search over the serials for the History tab. A trigram index finds any
    // part of three characters or more without reading every row; triggers keep it with the
    // assemblies, and the rebuild indexes what an older file already holds.
    R"sql(
CREATE VIRTUAL TABLE assemblies_search USING fts5(
  product_serial, board, battery,
  content='assemblies', content_rowid='id', tokenize='trigram');
CREATE TRIGGER assemblies_search_insert AFTER INSERT ON assemblies BEGIN
  INSERT INTO assemblies_search(rowid, product_serial, board, battery)
    VALUES (new.id, new.product_serial, new.board, new.battery);
END;
CREATE TRIGGER assemblies_search_delete AFTER DELETE ON assemblies BEGIN
  INSERT INTO assemblies_search(assemblies_search, rowid, product_serial, board, battery)
    VALUES ('delete', old.id, old.product_serial, old.board, old.battery);
END;
CREATE TRIGGER assemblies_search_update AFTER UPDATE ON assemblies BEGIN
  INSERT INTO assemblies_search(assemblies_search, rowid, product_serial, board, battery)
    VALUES ('delete', old.id, old.product_serial, old.board, old.battery);
  INSERT INTO assemblies_search(rowid, product_serial, board, battery)
    VALUES (new.id, new.product_serial, new.board, new.battery);
END;
INSERT INTO assemblies_search(assemblies_search) VALUES ('rebuild');
)sql",
    // 2 -> 3: each accepted copy followed to its end at the printer. A copy the print server
    // accepted is 'waiting' until its job completed, was aborted or canceled; NULL with a job
    // id is accepted with no end known (copies of older files, jobs the print server forgot).
    // The requests count their copies still waiting and those completed.
    R"sql(
ALTER TABLE copies ADD COLUMN job_state TEXT
  CHECK (job_state IN ('waiting', 'completed', 'aborted', 'canceled'));
ALTER TABLE copies ADD COLUMN job_ended_at INTEGER;
ALTER TABLE copies ADD COLUMN job_reasons TEXT;
CREATE INDEX copies_waiting ON copies(job_id) WHERE job_state = 'waiting';
ALTER TABLE label_requests ADD COLUMN waiting INTEGER NOT NULL DEFAULT 0;
ALTER TABLE label_requests ADD COLUMN completed INTEGER NOT NULL DEFAULT 0;
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Tables in the order retention empties them: children before what they refer to.
constexpr const char* kRetentionTables[][2] = {
    {"copies", "at"}, {"label_requests", "at"}, {"assemblies", "at"}, {"scans", "at"}};

std::int64_t micros(models::RecordDuration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

bool is_corruption(int code) {
    return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
}

// Runs `fn`, turning SQLite's exceptions into an error under `context`; `corrupt` learns
// whether SQLite found the file damaged.
template <class Fn>
auto guarded(const char* context, Fn fn, bool* corrupt = nullptr) -> core::Result<decltype(fn())> {
    try {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const SQLite::Exception& e) {
        if (corrupt && is_corruption(e.getExtendedErrorCode())) *corrupt = true;
        return core::fail(context, core::Error(e.what()));
    } catch (const std::exception& e) {
        return core::fail(context, core::Error(e.what()));
    }
}

// Counts a copy of the request `id`; an accepted one waits at the printer until its job
// ends. A failed copy ends its request: the printer drops the rest of it, and the screen has
// said so. A recovery's stays owed: its labels were owed before it, and the next start offers
// them again.
void count_copy(SQLite::Database& db, std::int64_t id, bool accepted) {
    SQLite::Statement u(db,
                        "UPDATE label_requests SET accepted = accepted + ?2, "
                        "waiting = waiting + ?2, failed = failed + ?3, owed = ((failed + ?3 = 0 "
                        "OR purpose = 'recovery') AND accepted + ?2 < copies AND settled IS "
                        "NULL) WHERE id = ?1");
    u.bind(1, id);
    u.bind(2, accepted ? 1 : 0);
    u.bind(3, accepted ? 0 : 1);
    u.exec();
}

// Puts the end of a waiting copy's job on record: the newest waiting copy with that job id
// (of the request `request`, when known). A copy whose job was aborted or canceled is no
// longer accepted but failed; one of an earlier run (`earlier`) is owed again then, as nobody
// was told: the next notice offers it. This run's follows a failed copy's rule (count_copy).
void end_copy(SQLite::Database& db, const models::CopyEndRecord& r,
              std::optional<std::int64_t> request, bool earlier) {
    const bool failed = models::job_failed(r.end);
    SQLite::Statement u(db,
                        "UPDATE copies SET job_state = ?1, job_ended_at = ?2, job_reasons = ?3 "
                        "WHERE id = (SELECT id FROM copies WHERE job_id = ?4 AND job_state = "
                        "'waiting' AND (?5 IS NULL OR request_id = ?5) ORDER BY id DESC LIMIT 1) "
                        "RETURNING request_id");
    // Unknown to the print server: accepted stays the last known state.
    if (r.end != models::JobEnd::Unknown) u.bind(1, to_string(r.end));
    u.bind(2, to_millis(r.time));
    if (!r.reasons.empty()) u.bind(3, r.reasons);
    u.bind(4, r.job_id);
    if (request) u.bind(5, *request);
    if (!u.executeStep() || u.getColumn(0).isNull()) return;
    const std::int64_t id = u.getColumn(0).getInt64();
    u.reset();
    SQLite::Statement c(db,
                        "UPDATE label_requests SET waiting = waiting - 1, "
                        "completed = completed + ?2, accepted = accepted - ?3, "
                        "failed = failed + ?3, owed = CASE WHEN ?3 = 0 THEN owed ELSE "
                        "((?4 OR purpose = 'recovery') AND accepted - 1 < copies AND settled "
                        "IS NULL) END WHERE id = ?1");
    c.bind(1, id);
    c.bind(2, r.end == models::JobEnd::Completed ? 1 : 0);
    c.bind(3, failed ? 1 : 0);
    c.bind(4, earlier ? 1 : 0);
    c.exec();
}

// Label requests of runs before `run` still owed copies, oldest first.
std::vector<UnfinishedRequest> owed_before(SQLite::Database& db, std::int64_t run) {
    SQLite::Statement s(db,
                        "SELECT id, product_serial, copies - accepted FROM label_requests "
                        "WHERE owed = 1 AND run_id < ? ORDER BY id");
    s.bind(1, run);
    std::vector<UnfinishedRequest> list;
    while (s.executeStep()) {
        list.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                        static_cast<std::uint32_t>(s.getColumn(2).getInt())});
    }
    return list;
}

std::string file_time(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
    return text;
}

// The quick check's verdict: empty when the file is sound, else why it is not. Fails when the
// file cannot be read at all for another reason (locked, unreadable).
core::Result<std::string> quick_check(SQLite::Database& db) {
    try {
        SQLite::Statement check(db, "PRAGMA quick_check");
        std::string verdict;
        while (check.executeStep()) {
            std::string line = check.getColumn(0).getString();
            if (line == "ok") continue;
            if (!verdict.empty()) verdict += "; ";
            verdict += line;
        }
        return verdict;
    } catch (const SQLite::Exception& e) {
        if (is_corruption(e.getErrorCode())) return std::string(e.what());
        return core::fail("Checking the journal", core::Error(e.what()));
    }
}

// The file is made (or checked) as the operator's own 0600 file before SQLite opens it: SQLite
// gives its -wal and -shm the journal's mode, and never follows a link to it.
core::Result<std::unique_ptr<SQLite::Database>> open_file(const std::filesystem::path& path) {
    auto own = core::open_private_file(path, O_RDWR | O_CREAT);
    if (!own) return core::fail("Opening the journal", std::move(own.error()));
    for (const char* suffix : {"-wal", "-shm"}) {
        if (auto side = core::check_private_file(path.string() + suffix); !side)
            return core::fail("Opening the journal", std::move(side.error()));
    }
    return guarded("Opening the journal", [&] {
        auto db = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
            static_cast<int>(kBusyTimeout.count()));
        return db;
    });
}

}  // namespace

// Moves the file (and its log) aside; nothing is deleted.
core::Result<std::filesystem::path> Journal::set_aside(const std::filesystem::path& path,
                                                       std::chrono::system_clock::time_point now,
                                                       const std::string& why) {
    const std::filesystem::path kept = path.string() + ".corrupt-" + file_time(now);
    std::error_code ec;
    std::filesystem::rename(path, kept, ec);
    if (ec) return core::fail("Moving the corrupt journal aside", core::Error::from_error_code(ec));
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path side = path.string() + suffix;
        if (std::filesystem::exists(side, ec))
            std::filesystem::rename(side, kept.string() + suffix, ec);
    }
    LOG_ERROR(kLogTarget, "The journal {} {}; kept as {}, starting a fresh one", path.string(), why,
              kept.string());
    return kept;
}

namespace {

std::unexpected<core::Error> newer_schema(int version) {
    return core::fail(
        fmt::format("The journal's schema version {} is newer than this program's ({}); "
                    "the journal is not written",
                    version, kSchemaVersion));
}

}  // namespace

std::int64_t to_millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

core::Result<std::filesystem::path> state_dir() {
    return core::choose_state_dir();
}

Journal::Journal(std::unique_ptr<SQLite::Database> db, std::filesystem::path path,
                 JournalOptions options)
    : db_(std::move(db)), path_(std::move(path)), options_(std::move(options)) {}

Journal::~Journal() = default;

core::Result<std::string> Journal::check(const std::filesystem::path& path) {
    auto db = guarded("Opening the journal for its check", [&] {
        return std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY,
                                                  static_cast<int>(kBusyTimeout.count()));
    });
    if (!db) return std::unexpected(std::move(db.error()));
    return quick_check(**db);
}

core::Result<std::unique_ptr<Journal>> Journal::open(const std::filesystem::path& dir,
                                                     JournalOptions options) {
    std::error_code ec;
    // 0700 and the operator's own: the journal names the station's work and nobody else's
    // business. Another account's folder or a link is refused.
    auto made = core::create_private_dir(dir);
    if (!made)
        return core::fail(fmt::format("Making the state folder {}", dir.string()),
                          std::move(made.error()));
    if (auto line = core::narrowed_message(*made)) LOG_INFO(kLogTarget, "{}", *line);
    const std::filesystem::path path = dir / kJournalFileName;
    OpenReport report;
    report.created =
        std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;

    auto db = open_file(path);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!report.created) {
        // A newer program's file is left alone, and found so without reading all of it.
        int version = 0;
        try {
            version = (*db)->execAndGet("PRAGMA user_version").getInt();
        } catch (const SQLite::Exception&) {
            // Unreadable: the check below tells corruption from the rest.
        }
        if (version > kSchemaVersion) return newer_schema(version);
    }
    if (!report.created && options.check_at_open) {
        auto verdict = quick_check(**db);
        if (!verdict) return std::unexpected(std::move(verdict.error()));
        if (!verdict->empty()) {
            db->reset();
            auto kept =
                set_aside(path, options.clock(), fmt::format("failed its check ({})", *verdict));
            if (!kept) return std::unexpected(std::move(kept.error()));
            report.corrupt_kept = *kept;
            report.created = true;
            db = open_file(path);
            if (!db) return std::unexpected(std::move(db.error()));
        }
    }

    std::unique_ptr<Journal> journal(new Journal(std::move(*db), path, options));
    journal->report_ = report;
    if (auto prepared = journal->prepare(); !prepared) {
        // A file damaged where the check did not look (or that was not checked) fails here:
        // it is set aside at once and the run goes on in a fresh one.
        if (!journal->corrupt_ || report.created)
            return std::unexpected(std::move(prepared.error()));
        journal.reset();
        auto kept = set_aside(path, options.clock(),
                              fmt::format("is damaged ({})", prepared.error().one_line()));
        if (!kept) return std::unexpected(std::move(kept.error()));
        report.corrupt_kept = *kept;
        report.created = true;
        db = open_file(path);
        if (!db) return std::unexpected(std::move(db.error()));
        journal.reset(new Journal(std::move(*db), path, std::move(options)));
        journal->report_ = std::move(report);
        if (auto fresh = journal->prepare(); !fresh)
            return std::unexpected(std::move(fresh.error()));
    }
    return journal;
}

core::Result<void> Journal::prepare() {
    SQLite::Database& db = *db_;
    bool* corrupt = &corrupt_;
    auto settings = guarded(
        "Setting up the journal",
        [&] {
            const std::string mode = db.execAndGet("PRAGMA journal_mode=WAL").getString();
            if (mode != "wal") throw std::runtime_error("the file does not take WAL mode: " + mode);
            db.exec("PRAGMA synchronous=FULL");
            db.exec("PRAGMA foreign_keys=ON");
        },
        corrupt);
    if (!settings) return settings;

    auto migrated = guarded(
        "Migrating the journal",
        [&]() -> core::Result<void> {
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
            const int version = db.execAndGet("PRAGMA user_version").getInt();
            if (version > kSchemaVersion) {
                return core::fail(
                    fmt::format("The journal's schema version {} is newer than this "
                                "program's ({}); the journal is not written",
                                version, kSchemaVersion));
            }
            for (int step = version; step < kSchemaVersion; ++step) db.exec(kMigrations[step]);
            if (version < kSchemaVersion) {
                db.exec(fmt::format("PRAGMA user_version={}", kSchemaVersion));
                if (version > 0) report_.migrated_from = version;
            }
            transaction.commit();
            return {};
        },
        corrupt);
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    if (!*migrated) return std::unexpected(std::move(migrated->error()));

    auto retained = guarded(
        "Removing old journal records",
        [&] {
            const std::int64_t cutoff = to_millis(options_.clock() - options_.retention);
            const auto limit = options_.retention_batch_limit;
            // A small first batch: its cost is not known yet, and the lock must stay short.
            std::int64_t batch = 100;
            auto remove = [&](const std::string& sql) {
                for (;;) {
                    const auto started = std::chrono::steady_clock::now();
                    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
                    SQLite::Statement remove(db, sql);
                    remove.bind(1, cutoff);
                    remove.bind(2, batch);
                    const int removed = remove.exec();
                    transaction.commit();
                    const auto took = std::chrono::steady_clock::now() - started;
                    if (removed == 0) break;
                    report_.removed += static_cast<std::uint64_t>(removed);
                    ++report_.retention_batches;
                    report_.longest_batch = std::max(report_.longest_batch, took);
                    // Keep each batch well inside the limit, growing it while there is room.
                    if (took > limit / 2) {
                        batch = std::max<std::int64_t>(10, batch / 2);
                    } else if (took < limit / 8) {
                        batch = std::min<std::int64_t>(100'000, batch * 2);
                    }
                }
            };
            for (const auto& [table, column] : kRetentionTables) {
                remove(
                    fmt::format("DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE {1} < ?1 "
                                "ORDER BY {1} LIMIT ?2)",
                                table, column));
            }
            remove(
                "DELETE FROM runs WHERE id IN (SELECT id FROM runs WHERE started_at < ?1 AND NOT "
                "EXISTS (SELECT 1 FROM label_requests WHERE run_id = runs.id) ORDER BY started_at "
                "LIMIT ?2)");
        },
        corrupt);
    if (!retained) return retained;

    return guarded(
        "Starting a run in the journal",
        [&] {
            SQLite::Statement run(db, "INSERT INTO runs(started_at) VALUES (?)");
            run.bind(1, to_millis(options_.clock()));
            run.exec();
            run_ = db.getLastInsertRowid();
        },
        corrupt);
}

core::Result<std::vector<std::int64_t>> Journal::write(std::span<const Entry> entries) {
    SQLite::Database& db = *db_;
    auto written = guarded(
        "Writing to the journal",
        [&] {
            std::vector<std::int64_t> ids;
            std::int64_t last_assembly = last_assembly_;
            std::string last_serial = last_assembly_serial_;
            // Keys this write adopts; the journal keeps them only once it is committed.
            std::unordered_map<std::int64_t, std::int64_t> adopted;
            auto row_of_key = [&](std::int64_t key) -> std::optional<std::int64_t> {
                if (key <= 0) return std::nullopt;
                if (auto it = adopted.find(key); it != adopted.end()) return it->second;
                if (auto it = keys_.find(key); it != keys_.end()) return it->second;
                return std::nullopt;
            };
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
            auto find_assembly = [&](const std::string& serial) -> std::optional<std::int64_t> {
                if (last_assembly != 0 && serial == last_serial) return last_assembly;
                // Labels are asked for reported assemblies only.
                SQLite::Statement find(db,
                                       "SELECT id FROM assemblies WHERE product_serial = ? AND "
                                       "outcome = 'reported' ORDER BY id DESC LIMIT 1");
                find.bind(1, serial);
                if (find.executeStep()) return find.getColumn(0).getInt64();
                return std::nullopt;
            };
            for (const Entry& entry : entries) {
                std::visit(
                    [&]<class R>(const R& r) {
                        if constexpr (std::is_same_v<R, models::BoardScanRecord>) {
                            SQLite::Statement s(
                                db,
                                "INSERT INTO scans(at, kind, serial, product_serial, "
                                "error, duration_us) VALUES (?, 'board', ?, ?, ?, ?)");
                            s.bind(1, to_millis(r.time));
                            s.bind(2, r.board);
                            if (r.product_serial) s.bind(3, *r.product_serial);
                            if (!r.product_serial) s.bind(4, r.error);
                            s.bind(5, micros(r.mapping_duration));
                            s.exec();
                        } else if constexpr (std::is_same_v<R, models::BatteryScanRecord>) {
                            SQLite::Statement s(db,
                                                "INSERT INTO scans(at, kind, serial, battery_year, "
                                                "outdated) VALUES (?, 'battery', ?, ?, ?)");
                            s.bind(1, to_millis(r.time));
                            s.bind(2, r.serial);
                            s.bind(3, r.year);
                            s.bind(4, r.outdated ? 1 : 0);
                            s.exec();
                        } else if constexpr (std::is_same_v<R, models::InvalidScanRecord>) {
                            SQLite::Statement s(
                                db, "INSERT INTO scans(at, kind, serial) VALUES (?, 'invalid', ?)");
                            s.bind(1, to_millis(r.time));
                            s.bind(2, r.text);
                            s.exec();
                        } else if constexpr (std::is_same_v<R, models::PairingRecord>) {
                            SQLite::Statement s(
                                db,
                                "INSERT INTO assemblies(at, product, product_serial, "
                                "board, battery, outcome, http_status, error, "
                                "report_us) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
                            s.bind(1, to_millis(r.time));
                            s.bind(2, models::product_code(r.selected));
                            s.bind(3, r.product_serial);
                            s.bind(4, r.board);
                            if (r.battery) s.bind(5, *r.battery);
                            s.bind(6, to_string(r.outcome));
                            if (r.outcome == models::PairingOutcome::Refused)
                                s.bind(7, r.http_status);
                            if (!r.error.empty()) s.bind(8, r.error);
                            if (r.outcome != models::PairingOutcome::WrongProduct)
                                s.bind(9, micros(r.report_duration));
                            s.exec();
                            if (r.outcome == models::PairingOutcome::Reported) {
                                last_assembly = db.getLastInsertRowid();
                                last_serial = r.product_serial;
                            }
                        } else if constexpr (std::is_same_v<R, models::LabelRequestRecord>) {
                            std::optional<std::int64_t> assembly;
                            auto assembly_of_request = [&](std::int64_t id) {
                                SQLite::Statement find(
                                    db, "SELECT assembly_id FROM label_requests WHERE id = ?");
                                find.bind(1, id);
                                if (find.executeStep() && !find.getColumn(0).isNull())
                                    assembly = find.getColumn(0).getInt64();
                            };
                            if (r.purpose == models::LabelPurpose::Recovery && r.recovers != 0) {
                                assembly_of_request(r.recovers);
                                // The original is settled by its recovery in the same commit: the
                                // labels are owed by exactly one of them.
                                SQLite::Statement settle(
                                    db,
                                    "UPDATE label_requests SET settled = 'recovered', settled_at = "
                                    "?, owed = 0 WHERE id = ? AND settled IS NULL");
                                settle.bind(1, to_millis(r.time));
                                settle.bind(2, r.recovers);
                                settle.exec();
                            } else if (auto of = row_of_key(r.reprint_of)) {
                                // The Home tab's reprint: the assembly of the labels on screen.
                                assembly_of_request(*of);
                            } else if (r.assembly != 0) {
                                // The row the operator picked, unless retention took it since.
                                SQLite::Statement find(db,
                                                       "SELECT id FROM assemblies WHERE id = ?");
                                find.bind(1, r.assembly);
                                if (find.executeStep()) assembly = r.assembly;
                            } else {
                                assembly = find_assembly(r.product_serial);
                            }
                            SQLite::Statement s(db,
                                                "INSERT INTO label_requests(at, run_id, purpose, "
                                                "assembly_id, recovers, product_serial, copies) "
                                                "VALUES (?, ?, ?, ?, ?, ?, ?)");
                            s.bind(1, to_millis(r.time));
                            s.bind(2, run_);
                            s.bind(3, to_string(r.purpose));
                            if (assembly) s.bind(4, *assembly);
                            if (r.recovers != 0) s.bind(5, r.recovers);
                            s.bind(6, r.product_serial);
                            s.bind(7, r.copies);
                            s.exec();
                            ids.push_back(db.getLastInsertRowid());
                            if (r.key > 0) adopted[r.key] = ids.back();
                        } else if constexpr (std::is_same_v<R, models::CopyRecord>) {
                            const std::optional<std::int64_t> request = row_of_key(r.request);
                            SQLite::Statement s(
                                db,
                                "INSERT INTO copies(at, request_id, job_id, error, "
                                "duration_us, job_state) VALUES (?, ?, ?, ?, ?, ?)");
                            s.bind(1, to_millis(r.time));
                            if (request) s.bind(2, *request);
                            if (r.job_id) s.bind(3, *r.job_id);
                            if (!r.job_id) s.bind(4, r.error);
                            s.bind(5, micros(r.duration));
                            if (r.job_id) s.bind(6, "waiting");
                            s.exec();
                            if (request) count_copy(db, *request, r.job_id.has_value());
                        } else if constexpr (std::is_same_v<R, models::CopyEndRecord>) {
                            end_copy(db, r, row_of_key(r.request), r.request == 0);
                        }
                    },
                    entry);
            }
            transaction.commit();
            keys_.merge(adopted);
            last_assembly_ = last_assembly;
            last_assembly_serial_ = std::move(last_serial);
            return ids;
        },
        &corrupt_);
    return written;
}

core::Result<std::vector<UnfinishedRequest>> Journal::unfinished() {
    return guarded("Reading unfinished label requests", [&] { return owed_before(*db_, run_); });
}

core::Result<std::vector<int>> Journal::waiting_jobs() {
    return guarded("Reading the labels still at the printer", [&] {
        SQLite::Statement s(*db_,
                            "SELECT c.job_id FROM copies c LEFT JOIN label_requests r ON "
                            "r.id = c.request_id WHERE c.job_state = 'waiting' AND "
                            "(r.run_id IS NULL OR r.run_id < ?) ORDER BY c.id");
        s.bind(1, run_);
        std::vector<int> jobs;
        while (s.executeStep()) jobs.push_back(s.getColumn(0).getInt());
        return jobs;
    });
}

core::Result<std::vector<UnfinishedRequest>> Journal::dismiss_unfinished() {
    SQLite::Database& db = *db_;
    return guarded(
        "Dismissing unfinished label requests",
        [&] {
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
            std::vector<UnfinishedRequest> settled = owed_before(db, run_);
            SQLite::Statement mark(
                db,
                "UPDATE label_requests SET settled = 'dismissed', settled_at = ?, "
                "owed = 0 WHERE owed = 1 AND run_id < ?");
            mark.bind(1, to_millis(options_.clock()));
            mark.bind(2, run_);
            mark.exec();
            transaction.commit();
            return settled;
        },
        &corrupt_);
}

core::Result<std::vector<AdoptedJob>> Journal::adopt_taken_jobs(
    std::span<const models::TakenJob> jobs, models::RecordTime run_began) {
    SQLite::Database& db = *db_;
    return guarded(
        "Recording the jobs the print server took before the restart",
        [&] {
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
            struct Owed {
                std::int64_t id;
                std::int64_t at;
                std::string serial;
                std::int64_t missing;
            };
            std::vector<Owed> owed;
            SQLite::Statement s(db,
                                "SELECT id, at, product_serial, copies - accepted FROM "
                                "label_requests WHERE owed = 1 AND run_id < ? ORDER BY at, id");
            s.bind(1, run_);
            while (s.executeStep()) {
                owed.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getInt64(),
                                s.getColumn(2).getString(), s.getColumn(3).getInt64()});
            }
            std::vector<AdoptedJob> adopted;
            if (owed.empty()) return adopted;
            // time-at-creation has whole seconds: a job of the same second as its request
            // may carry the second before the request's own time.
            constexpr std::int64_t kSecond = 1000;
            const std::int64_t began = to_millis(run_began);
            SQLite::Statement known(db, "SELECT 1 FROM copies WHERE job_id = ? AND at >= ?");
            SQLite::Statement insert(db,
                                     "INSERT INTO copies(at, request_id, job_id, job_state) "
                                     "VALUES (?, ?, ?, 'waiting')");
            for (const models::TakenJob& job : jobs) {
                const std::int64_t created = to_millis(job.created);
                // Jobs of this run are on their way to the record already.
                if (created + kSecond <= owed.front().at || created >= began) continue;
                known.reset();
                known.bind(1, job.job_id);
                known.bind(2, owed.front().at - kSecond);
                if (known.executeStep()) continue;
                // The oldest request still owed a copy that was asked for before the job.
                auto it = std::ranges::find_if(
                    owed, [&](const Owed& o) { return o.missing > 0 && o.at < created + kSecond; });
                if (it == owed.end()) continue;
                insert.reset();
                insert.bind(1, created);
                insert.bind(2, it->id);
                insert.bind(3, job.job_id);
                insert.exec();
                count_copy(db, it->id, true);
                --it->missing;
                adopted.push_back({it->id, it->serial, job.job_id});
            }
            transaction.commit();
            return adopted;
        },
        &corrupt_);
}

}  // namespace pellion::journal

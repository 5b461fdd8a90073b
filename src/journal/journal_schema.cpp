#include "journal/journal_schema.hpp"

#include <sys/random.h>

#include <array>
#include <iterator>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "journal/journal_events.hpp"

namespace pellion::journal::schema {
namespace {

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
    // 3 -> 4: the events. Every fact is appended to `events` once; the tables above become
    // what is read of them, kept by each event's write. A copy knows its place in its request
    // and its one state (models::CopyState); a request counts the copies still being checked,
    // how many copies a recovery or dismissal took over, and how many it owes (0: none).
    R"sql(
CREATE TABLE journal_info(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  journal_id TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL);
CREATE INDEX events_at ON events(at);
CREATE TABLE plant_shipped(
  journal_id TEXT PRIMARY KEY,
  upto INTEGER NOT NULL);
ALTER TABLE copies ADD COLUMN copy_index INTEGER;
ALTER TABLE copies ADD COLUMN state TEXT NOT NULL DEFAULT 'accepted'
  CHECK (state IN ('asked', 'checking', 'waiting', 'printed', 'failed', 'accepted'));
ALTER TABLE copies ADD COLUMN told INTEGER NOT NULL DEFAULT 1;
ALTER TABLE copies ADD COLUMN waiting_reason TEXT;
CREATE INDEX copies_request_index ON copies(request_id, copy_index);
UPDATE copies SET copy_index = n.k FROM
  (SELECT id, ROW_NUMBER() OVER (PARTITION BY request_id ORDER BY id) AS k FROM copies) AS n
  WHERE n.id = copies.id;
UPDATE copies SET state = CASE
  WHEN job_id IS NULL THEN 'failed'
  WHEN job_state = 'waiting' THEN 'waiting'
  WHEN job_state = 'completed' THEN 'printed'
  WHEN job_state IN ('aborted', 'canceled') THEN 'failed'
  ELSE 'accepted' END;
ALTER TABLE label_requests ADD COLUMN checking INTEGER NOT NULL DEFAULT 0;
ALTER TABLE label_requests ADD COLUMN settled_copies INTEGER NOT NULL DEFAULT 0;
DROP INDEX label_requests_owed;
UPDATE label_requests SET
  settled_copies = CASE WHEN settled IS NULL THEN 0 ELSE MAX(0, copies - accepted) END,
  owed = CASE WHEN owed = 1 THEN MAX(0, copies - accepted) ELSE 0 END;
CREATE INDEX label_requests_owed ON label_requests(id) WHERE owed > 0;
)sql",
    // 4 -> 5: the tables follow the events instead of being written with each of them: the
    // watermark says up to which event they are made (every one, in a version 4 file). The
    // copies' index by request alone goes: the one by request and copy serves it.
    R"sql(
ALTER TABLE journal_info ADD COLUMN projected_upto INTEGER NOT NULL DEFAULT 0;
UPDATE journal_info SET projected_upto = (SELECT COALESCE(MAX(seq), 0) FROM events);
DROP INDEX IF EXISTS copies_request;
)sql",
};
static_assert(std::size(kMigrations) == kVersion);

}  // namespace

std::string make_uuid() {
    std::array<unsigned char, 16> b{};
    // getrandom blocks only before the kernel's pool is first seeded, long before a desktop.
    std::size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string text;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", b[i]);
    }
    return text;
}

std::string journal_id(SQLite::Database& db) {
    SQLite::Statement s(db, "SELECT journal_id FROM journal_info WHERE one = 1");
    return s.executeStep() ? s.getColumn(0).getString() : std::string();
}

void migrate(SQLite::Database& db, int from, std::int64_t now_millis) {
    for (int step = from; step < kVersion; ++step) db.exec(kMigrations[step]);
    if (!journal_id(db).empty()) return;
    SQLite::Statement id(db,
                         "INSERT INTO journal_info(one, journal_id, created_at) VALUES (1, ?, ?)");
    id.bind(1, make_uuid());
    id.bind(2, now_millis);
    id.exec();
    if (from == 0) return;
    // What an older file holds stays as it was, without events: the mark says up to where.
    const std::int64_t assemblies = db.execAndGet("SELECT COUNT(*) FROM assemblies").getInt64();
    nlohmann::json body = {
        {"run", 0},
        {"assemblies", assemblies},
        {"last_assembly", db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM assemblies").getInt64()},
        {"last_request",
         db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM label_requests").getInt64()},
        {"last_run", db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM runs").getInt64()}};
    events::Statements st(db);
    events::append(st, {now_millis, "history_imported", std::move(body)});
}

}  // namespace pellion::journal::schema

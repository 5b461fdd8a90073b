#pragma once

// A station journal with its events (schema 4), written the way the journal writes it, for
// the tests of what reads the events (the plant shipper). It writes through a connection of its
// own; mark_shipped() stands in for the journal's writer thread recording an acknowledgement.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace pellion::testing {

inline std::string random_uuid() {
    unsigned char b[16];
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b), 16);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

class EventJournal {
  public:
    explicit EventJournal(std::filesystem::path state_dir) : dir_(std::move(state_dir)) {
        std::filesystem::create_directories(dir_);
        open_fresh();
    }
    ~EventJournal() { sqlite3_close(db_); }
    EventJournal(const EventJournal&) = delete;
    EventJournal& operator=(const EventJournal&) = delete;

    std::filesystem::path path() const { return dir_ / "journal.sqlite3"; }
    const std::string& journal_id() const { return id_; }

    // Appends one event; returns its seq.
    std::int64_t append(const std::string& kind, const std::string& body, std::int64_t at_ms) {
        std::lock_guard lock(mutex_);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO events (at, kind, body) VALUES (?, ?, ?)", -1, &st,
                           nullptr);
        sqlite3_bind_int64(st, 1, at_ms);
        sqlite3_bind_text(st, 2, kind.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, body.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        return sqlite3_last_insert_rowid(db_);
    }
    // `n` filler events in one transaction: {"n": i, "run": 1}, a millisecond apart.
    void append_many(int n, std::int64_t first_at_ms) {
        exec("BEGIN");
        for (int i = 0; i < n; ++i) {
            append("invalid_scanned", fmt::format(R"({{"n": {}, "run": 1, "text": "x{}"}})", i, i),
                   first_at_ms + i);
        }
        exec("COMMIT");
    }

    // What the journal's thread does with events_shipped(journal_id, upto).
    void mark_shipped(const std::string& journal_id, std::int64_t upto) {
        std::lock_guard lock(mutex_);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_,
                           "INSERT INTO plant_shipped (journal_id, upto) VALUES (?, ?) "
                           "ON CONFLICT (journal_id) DO UPDATE SET upto = max(upto, excluded.upto)",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, journal_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, upto);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    std::int64_t shipped_upto(const std::string& journal_id) {
        std::lock_guard lock(mutex_);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT upto FROM plant_shipped WHERE journal_id = ?", -1, &st,
                           nullptr);
        sqlite3_bind_text(st, 1, journal_id.c_str(), -1, SQLITE_TRANSIENT);
        std::int64_t upto = 0;
        if (sqlite3_step(st) == SQLITE_ROW) upto = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return upto;
    }

    // As the journal does with a damaged file: renamed to journal.sqlite3.corrupt-<suffix>
    // and a fresh journal with a new id started in its place. Returns the old file's path.
    std::filesystem::path set_aside(const std::string& suffix) {
        std::lock_guard lock(mutex_);
        sqlite3_close(db_);
        db_ = nullptr;
        const auto old = dir_ / ("journal.sqlite3.corrupt-" + suffix);
        std::filesystem::rename(path(), old);
        for (const char* extra : {"-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::rename(path().string() + extra, old.string() + extra, ec);
        }
        open_fresh();
        return old;
    }

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string message = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(message);
        }
    }

  private:
    void open_fresh() {
        if (sqlite3_open(path().c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
        sqlite3_busy_timeout(db_, 2000);
        id_ = random_uuid();
        exec("PRAGMA journal_mode=WAL");
        exec(R"(
            CREATE TABLE IF NOT EXISTS journal_info(
              one INTEGER PRIMARY KEY CHECK (one = 1),
              journal_id TEXT NOT NULL,
              created_at INTEGER NOT NULL);
            CREATE TABLE IF NOT EXISTS events(
              seq INTEGER PRIMARY KEY AUTOINCREMENT,
              at INTEGER NOT NULL,
              kind TEXT NOT NULL,
              body TEXT NOT NULL);
            CREATE TABLE IF NOT EXISTS plant_shipped(
              journal_id TEXT PRIMARY KEY,
              upto INTEGER NOT NULL);
            PRAGMA user_version = 4;)");
        exec("INSERT INTO journal_info VALUES (1, '" + id_ + "', 0)");
    }

    std::filesystem::path dir_;
    sqlite3* db_ = nullptr;
    std::string id_;
    std::mutex mutex_;
};

}  // namespace pellion::testing

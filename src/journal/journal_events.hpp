#pragma once

// The journal's events: one function per kind of fact makes its event, `append` writes it, and
// `project` applies it to the tables History reads; `replay` applies a run of events in order,
// which is how the journal keeps those tables (a watermark says up to which event they are made)
// and how a rebuild makes them again from the events alone.
//
// Invariants: an event is never updated or deleted (but by retention); every body names the
// run that wrote it ("run") and carries every id the tables need (the assembly's, the label
// request's), so that `project` needs nothing but the event and the tables it has made so far;
// a label request's counts are made by refresh_request, through models::summarize, and by
// nothing else.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

namespace pellion::journal::events {

// The journal's statements, each prepared once for its connection and reused: preparing costs
// more than running most of them. Destroyed before the connection.
class Statements {
  public:
    explicit Statements(SQLite::Database& db) : db_(db) {}
    // `sql` ready to bind and run: reset, its bindings cleared.
    SQLite::Statement& operator()(std::string_view sql) {
        auto& slot = cache_[sql];
        if (!slot) {
            slot = std::make_unique<SQLite::Statement>(db_, std::string(sql));
        } else {
            // A step that failed last time is no error of this use.
            slot->tryReset();
            slot->clearBindings();
        }
        return *slot;
    }
    SQLite::Database& db() { return db_; }
    // Ends every statement's step: one left on a row would keep its read transaction (an old
    // snapshot) open, and the connection could then not write after another one did.
    void reset_all() noexcept {
        for (auto& [sql, statement] : cache_) statement->tryReset();
    }

  private:
    SQLite::Database& db_;
    // Keyed by the text of string literals, which outlive the cache.
    std::unordered_map<std::string_view, std::unique_ptr<SQLite::Statement>> cache_;
};

struct Event {
    std::int64_t at = 0;  // ms since the epoch, UTC
    std::string kind;
    nlohmann::json body;
};

// Appends `event`; returns its sequence number. The tables are not touched.
std::int64_t append(Statements& st, const Event& event);

// Applies `event` to the tables History, the export and the notice read.
void project(Statements& st, const Event& event);

// Counts label request `id` again from its copies.
void refresh_request(Statements& st, std::int64_t id);

// Applies every event of `source` after `after` to `target`, in order (in the caller's
// transaction); returns the last one's sequence number (`after` when there was none). `source`
// may be `target`'s own connection.
std::int64_t replay(Statements& target, SQLite::Database& source, std::int64_t after);

// The tables made again from the events alone: `target` holds the schema, and for a migrated
// file its rows as the migration left them, with `after` its history mark.
void replay(SQLite::Database& target, SQLite::Database& source, std::int64_t after = 0);

}  // namespace pellion::journal::events

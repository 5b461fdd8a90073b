#pragma once

// The journal's events: one function per kind of fact makes its event, `append` writes it and
// applies it to the tables History reads (in the caller's transaction), and `project` is that
// application alone: what a rebuild of those tables from the events replays.
//
// Invariants: an event is never updated or deleted (but by retention); every body names the
// run that wrote it ("run") and carries every id the tables need (the assembly's, the label
// request's), so that `project` needs nothing but the event and the tables it has made so far;
// a label request's counts are made by refresh_request, through models::summarize, and by
// nothing else.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}

namespace pellion::journal::events {

struct Event {
    std::int64_t at = 0;  // ms since the epoch, UTC
    std::string kind;
    nlohmann::json body;
};

// Appends `event` and applies it; returns its sequence number.
std::int64_t append(SQLite::Database& db, const Event& event);

// Applies `event` to the tables History, the export and the notice read.
void project(SQLite::Database& db, const Event& event);

// Counts label request `id` again from its copies.
void refresh_request(SQLite::Database& db, std::int64_t id);

// Applies every event of `source` to `target`, in order: the tables made again from the events
// alone (`target` holds the schema, and a migrated file's history rows when there are any).
void replay(SQLite::Database& target, SQLite::Database& source);

}  // namespace pellion::journal::events

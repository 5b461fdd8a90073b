#pragma once

// The journal's schema and its migrations. Each step takes the file from version i to i + 1;
// all the steps an open needs run in one transaction, with the file's own id made at the end
// when it has none.
//
// Version 4 made the record a sequence of events (`events`): every fact of the station is
// appended once and never changed (retention alone removes events). The other tables are what
// History, the export and the notice read; they can be made again from the events alone
// (journal_events.hpp). Since version 5 they follow the events: a write commits its events, and
// the tables are brought up to date after it (or before anything reads them), with a watermark
// in journal_info saying up to which event they are made.

#include <cstdint>
#include <string>

namespace SQLite {
class Database;
}

namespace pellion::journal::schema {

inline constexpr int kVersion = 5;

// Migrates the file from `from` to kVersion in the caller's transaction. A file older than
// version 4 keeps its rows as they were; one event marks them as history before events.
void migrate(SQLite::Database& db, int from, std::int64_t now_millis);

// The file's own id, as journal_info holds it.
std::string journal_id(SQLite::Database& db);

// A random (version 4) UUID in its canonical lower-case text.
std::string make_uuid();

}  // namespace pellion::journal::schema

#pragma once

// A journal file as the station before the events wrote it (schema 3), made from one of today's
// by taking out what schemas 4 and 5 added: for the migration's tests and benchmark.

#include <SQLiteCpp/SQLiteCpp.h>

namespace pellion::testing {

// What schemas 4 and 5 changed, put back; the counts stay as they were (a request owes nothing).
inline constexpr const char* kBackToSchemaThree =
    "DROP TABLE journal_info; DROP TABLE events; DROP TABLE plant_shipped; "
    "DROP INDEX copies_request_index; DROP INDEX label_requests_owed; "
    "ALTER TABLE copies DROP COLUMN copy_index; ALTER TABLE copies DROP COLUMN state; "
    "ALTER TABLE copies DROP COLUMN told; ALTER TABLE copies DROP COLUMN waiting_reason; "
    "ALTER TABLE label_requests DROP COLUMN checking; "
    "ALTER TABLE label_requests DROP COLUMN settled_copies; "
    "UPDATE label_requests SET owed = 0; CREATE INDEX copies_request ON copies(request_id); "
    "CREATE INDEX label_requests_owed ON label_requests(id) WHERE owed = 1; "
    "PRAGMA user_version = 3;";

inline void back_to_schema_three(SQLite::Database& db) {
    db.exec(kBackToSchemaThree);
}

}  // namespace pellion::testing

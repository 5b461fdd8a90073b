#include "journal/journal_events.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "models/label_state.hpp"
#include "models/station_types.hpp"

namespace pellion::journal::events {
namespace {

using nlohmann::json;

// Binds `body[key]` to `index` when it is there; NULL otherwise.
void bind_opt(SQLite::Statement& s, int index, const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return;
    if (it->is_string()) {
        s.bind(index, it->get<std::string>());
    } else if (it->is_boolean()) {
        s.bind(index, it->get<bool>() ? 1 : 0);
    } else {
        s.bind(index, it->get<std::int64_t>());
    }
}

std::int64_t id_of(const json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? 0 : it->get<std::int64_t>();
}

void settle(Statements& st, std::int64_t request, const char* how, std::int64_t at,
            std::int64_t copies) {
    SQLite::Statement& s =
        st("UPDATE label_requests SET settled = ?1, settled_at = ?2, "
           "settled_copies = settled_copies + ?3 WHERE id = ?4");
    s.bind(1, how);
    s.bind(2, at);
    s.bind(3, copies);
    s.bind(4, request);
    s.exec();
    refresh_request(st, request);
}

// The copy row of (request, copy), made as asked when it is not there yet (a job found for a
// copy the print server never answered about before a kill).
std::int64_t copy_row(Statements& st, std::int64_t at, std::int64_t request, std::int64_t copy) {
    SQLite::Statement& find = st("SELECT id FROM copies WHERE request_id = ? AND copy_index = ?");
    find.bind(1, request);
    find.bind(2, copy);
    if (find.executeStep()) return find.getColumn(0).getInt64();
    SQLite::Statement& add =
        st("INSERT INTO copies(at, request_id, copy_index, state) "
           "VALUES (?, ?, ?, 'asked')");
    add.bind(1, at);
    add.bind(2, request);
    add.bind(3, copy);
    add.exec();
    return st.db().getLastInsertRowid();
}

}  // namespace

std::int64_t append(Statements& st, const Event& event) {
    SQLite::Statement& s = st("INSERT INTO events(at, kind, body) VALUES (?, ?, ?)");
    s.bind(1, event.at);
    s.bind(2, event.kind);
    s.bind(3, event.body.dump());
    s.exec();
    return st.db().getLastInsertRowid();
}

void refresh_request(Statements& st, std::int64_t id) {
    SQLite::Statement& r =
        st("SELECT purpose, copies, settled_copies FROM label_requests WHERE id = ?");
    r.bind(1, id);
    if (!r.executeStep()) return;
    const models::LabelPurpose purpose =
        models::purpose_from(r.getColumn(0).getString()).value_or(models::LabelPurpose::Assembly);
    const auto copies = static_cast<std::uint32_t>(r.getColumn(1).getInt64());
    const auto settled = static_cast<std::uint32_t>(r.getColumn(2).getInt64());
    SQLite::Statement& c =
        st("SELECT state, told FROM copies WHERE request_id = ? ORDER BY "
           "copy_index, id");
    c.bind(1, id);
    std::vector<models::CopyFacts> facts;
    while (c.executeStep()) {
        facts.push_back({models::copy_state_from(c.getColumn(0).getString())
                             .value_or(models::CopyState::Accepted),
                         c.getColumn(1).getInt() != 0});
    }
    const models::LabelSummary sum = models::summarize(purpose, copies, facts, settled);
    SQLite::Statement& u =
        st("UPDATE label_requests SET accepted = ?2, failed = ?3, waiting = ?4, "
           "completed = ?5, checking = ?6, owed = ?7 WHERE id = ?1");
    u.bind(1, id);
    u.bind(2, sum.accepted());
    u.bind(3, sum.failed);
    u.bind(4, sum.waiting);
    u.bind(5, sum.printed);
    u.bind(6, sum.checking);
    u.bind(7, sum.owed);
    u.exec();
}

void project(Statements& st, const Event& event) {
    const json& b = event.body;
    const std::string& kind = event.kind;
    if (kind == "run_started") {
        SQLite::Statement& s = st("INSERT INTO runs(id, started_at) VALUES (?, ?)");
        s.bind(1, id_of(b, "run"));
        s.bind(2, event.at);
        s.exec();
    } else if (kind == "board_scanned") {
        SQLite::Statement& s =
            st("INSERT INTO scans(at, kind, serial, product_serial, error, "
               "duration_us) VALUES (?, 'board', ?, ?, ?, ?)");
        s.bind(1, event.at);
        s.bind(2, b.at("board").get<std::string>());
        bind_opt(s, 3, b, "product_serial");
        bind_opt(s, 4, b, "error");
        bind_opt(s, 5, b, "mapping_us");
        s.exec();
    } else if (kind == "battery_scanned") {
        SQLite::Statement& s =
            st("INSERT INTO scans(at, kind, serial, battery_year, outdated) "
               "VALUES (?, 'battery', ?, ?, ?)");
        s.bind(1, event.at);
        s.bind(2, b.at("serial").get<std::string>());
        bind_opt(s, 3, b, "year");
        bind_opt(s, 4, b, "outdated");
        s.exec();
    } else if (kind == "invalid_scanned") {
        SQLite::Statement& s = st("INSERT INTO scans(at, kind, serial) VALUES (?, 'invalid', ?)");
        s.bind(1, event.at);
        s.bind(2, b.at("text").get<std::string>());
        s.exec();
    } else if (kind == "assembly_paired") {
        SQLite::Statement& s =
            st("INSERT INTO assemblies(id, at, product, product_serial, board, "
               "battery, outcome, http_status, error, report_us) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, id_of(b, "assembly"));
        s.bind(2, event.at);
        s.bind(3, b.at("product").get<std::string>());
        s.bind(4, b.at("product_serial").get<std::string>());
        s.bind(5, b.at("board").get<std::string>());
        bind_opt(s, 6, b, "battery");
        s.bind(7, b.at("outcome").get<std::string>());
        bind_opt(s, 8, b, "http_status");
        bind_opt(s, 9, b, "error");
        bind_opt(s, 10, b, "report_us");
        s.exec();
    } else if (kind == "label_requested") {
        const std::int64_t id = id_of(b, "request");
        SQLite::Statement& s =
            st("INSERT INTO label_requests(id, at, run_id, purpose, assembly_id, "
               "recovers, product_serial, copies, owed) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)");
        s.bind(1, id);
        s.bind(2, event.at);
        s.bind(3, id_of(b, "run"));
        s.bind(4, b.at("purpose").get<std::string>());
        bind_opt(s, 5, b, "assembly");
        bind_opt(s, 6, b, "recovers");
        s.bind(7, b.at("product_serial").get<std::string>());
        s.bind(8, b.at("copies").get<std::int64_t>());
        s.exec();
        refresh_request(st, id);
        // A recovery takes its original's missing copies over in the same commit: the labels
        // are owed by exactly one of them.
        if (const std::int64_t original = id_of(b, "recovers"); original != 0)
            settle(st, original, "recovered", event.at, b.at("copies").get<std::int64_t>());
    } else if (kind == "copy_handed") {
        const std::int64_t request = id_of(b, "request");
        const bool job = b.contains("job_id");
        const models::CopyState state = models::handed_state(job, b.value("maybe_taken", false));
        SQLite::Statement& s =
            st("INSERT INTO copies(at, request_id, copy_index, job_id, error, "
               "duration_us, job_state, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, event.at);
        if (request != 0) s.bind(2, request);
        s.bind(3, id_of(b, "copy"));
        bind_opt(s, 4, b, "job_id");
        bind_opt(s, 5, b, "error");
        bind_opt(s, 6, b, "duration_us");
        if (job) s.bind(7, "waiting");
        s.bind(8, models::to_string(state));
        s.exec();
        if (request != 0) refresh_request(st, request);
    } else if (kind == "copy_checked") {
        const std::int64_t request = id_of(b, "request");
        const bool job = b.contains("job_id");
        const std::int64_t row = copy_row(st, event.at, request, id_of(b, "copy"));
        SQLite::Statement& s =
            st("UPDATE copies SET job_id = ?2, job_state = ?3, state = ?4, "
               "error = CASE WHEN ?2 IS NULL THEN COALESCE(error, 'the print "
               "server made no job for it') ELSE NULL END WHERE id = ?1");
        s.bind(1, row);
        bind_opt(s, 2, b, "job_id");
        if (job) s.bind(3, "waiting");
        s.bind(4, models::to_string(models::checked_state(job)));
        s.exec();
        refresh_request(st, request);
    } else if (kind == "job_ended") {
        const std::int64_t request = id_of(b, "request");
        const models::JobEnd end =
            models::job_end_from(b.at("end").get<std::string>()).value_or(models::JobEnd::Unknown);
        SQLite::Statement& s =
            st("UPDATE copies SET job_state = ?3, job_ended_at = ?4, "
               "job_reasons = ?5, state = ?6, told = ?7 WHERE request_id = ?1 AND "
               "copy_index = ?2");
        s.bind(1, request);
        s.bind(2, id_of(b, "copy"));
        // Forgotten by the print server: accepted stays the last known state.
        if (end != models::JobEnd::Unknown) s.bind(3, models::to_string(end));
        s.bind(4, event.at);
        bind_opt(s, 5, b, "reasons");
        s.bind(6, models::to_string(models::ended_state(end)));
        s.bind(7, b.value("told", true) ? 1 : 0);
        s.exec();
        refresh_request(st, request);
    } else if (kind == "job_waiting") {
        SQLite::Statement& s =
            st("UPDATE copies SET waiting_reason = ?3 WHERE request_id = ?1 AND "
               "copy_index = ?2");
        s.bind(1, id_of(b, "request"));
        s.bind(2, id_of(b, "copy"));
        s.bind(3, b.at("reason").get<std::string>());
        s.exec();
    } else if (kind == "labels_dismissed") {
        for (const json& each : b.at("requests"))
            settle(st, each.at("request").get<std::int64_t>(), "dismissed", event.at,
                   each.at("copies").get<std::int64_t>());
    } else if (kind == "history_imported") {
        // The rows before it are kept as they were.
    } else {
        throw std::runtime_error("unknown journal event " + kind);
    }
}

std::int64_t replay(Statements& target, SQLite::Database& source, std::int64_t after) {
    constexpr const char* kSql =
        "SELECT seq, at, kind, body FROM events WHERE seq > ? ORDER BY seq";
    std::optional<SQLite::Statement> own;
    SQLite::Statement& s =
        &source == &target.db() ? target(kSql) : own.emplace(source, std::string(kSql));
    s.bind(1, after);
    std::int64_t last = after;
    while (s.executeStep()) {
        project(target, {s.getColumn(1).getInt64(), s.getColumn(2).getString(),
                         json::parse(s.getColumn(3).getString())});
        last = s.getColumn(0).getInt64();
    }
    s.reset();
    return last;
}

void replay(SQLite::Database& target, SQLite::Database& source, std::int64_t after) {
    Statements st(target);
    replay(st, source, after);
}

}  // namespace pellion::journal::events

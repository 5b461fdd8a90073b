// pellion-setup-plant-db against a real PostgreSQL: run twice it changes nothing, it refuses
// names that could reach the SQL and roles that are not a station's, and the views derive the
// assemblies and their labels from the events by the journal's rules.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/plant_rig.hpp"

namespace {

using pellion::testing::PrivatePostgres;
using pellion::testing::quote;
using pellion::testing::run;
using pellion::testing::setup_script;

// What the script makes, as the catalogue shows it: the schema, the roles with their grants
// and the policies.
std::string catalogue(PrivatePostgres& pg, const std::string& db) {
    auto dump = run("pg_dump --schema-only --schema=pellion " + quote(pg.conninfo(db)) +
                    " | grep -v restrict");
    return dump.out +
           pg.value(db,
                    "SELECT string_agg(rolname || ':' || rolcanlogin || ':' || "
                    "coalesce(rolpassword, ''), ',' ORDER BY rolname) FROM pg_authid "
                    "WHERE rolname LIKE 'st%' OR rolname LIKE 'pellion%'") +
           pg.value(
               db,
               "SELECT string_agg(policyname || ':' || qual || ':' || coalesce(with_check, ''), "
               "',' ORDER BY policyname) FROM pg_policies");
}

TEST(SetupPlantDb, RunTwiceChangesNothingAndPrintsTheSeatsLinesOnce) {
    PrivatePostgres pg;
    const std::string db = pg.create_database();
    const std::string cmd = setup_script() + " " + quote(pg.conninfo(db)) + " st1 line-2.seat_3";
    auto first = run(cmd);
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("[pellion]\nhost=127.0.0.1\nport=" + std::to_string(pg.port()) +
                             "\ndbname=" + db + "\nuser=line-2.seat_3\nsslmode=verify-full"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("127.0.0.1:" + std::to_string(pg.port()) + ":" + db + ":st1:"),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("PELLION_PLANT_DB=service=pellion"), std::string::npos);
    const std::string before = catalogue(pg, db);
    auto second = run(cmd);
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(catalogue(pg, db), before);
    EXPECT_EQ(second.out.find(":st1:"), std::string::npos) << "no new password: " << second.out;
    EXPECT_NE(second.out.find("Station st1: its role was there already"), std::string::npos);
}

TEST(SetupPlantDb, RefusesNamesThatAreNoStationsAndRolesThatAreSomeoneElses) {
    PrivatePostgres pg;
    const std::string db = pg.create_database();
    for (const std::string name :
         {"st1\"; DROP TABLE x; --", "seat one", "'", "pg_signal_backend", "-v", ""}) {
        auto r = run(setup_script() + " " + quote(pg.conninfo(db)) + " " + quote(name));
        EXPECT_EQ(r.status, 2) << name << ": " << r.out;
    }
    EXPECT_EQ(pg.value(db, "SELECT count(*) FROM pg_namespace WHERE nspname = 'pellion'"), "0");
    pg.psql(db, "CREATE ROLE accountant LOGIN");
    auto taken = run(setup_script() + " " + quote(pg.conninfo(db)) + " accountant");
    EXPECT_NE(taken.status, 0);
    EXPECT_NE(taken.out.find("role accountant exists and is not a station's"), std::string::npos)
        << taken.out;
    // Nothing of that run stays: one transaction.
    EXPECT_EQ(pg.value(db,
                       "SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = "
                       "m.member WHERE r.rolname = 'accountant'"),
              "0");
    EXPECT_EQ(pg.value(db, "SELECT count(*) FROM pg_namespace WHERE nspname = 'pellion'"), "0");
}

// A station writes only its own name; it cannot change or remove a row, nor read another
// station's.
TEST(SetupPlantDb, AStationsRoleAddsOnlyItsOwnRows) {
    PrivatePostgres pg;
    const std::string db = pg.create_database();
    ASSERT_EQ(run(setup_script() + " " + quote(pg.conninfo(db)) + " st1 st2").status, 0);
    auto insert = [](const std::string& station) {
        return "INSERT INTO pellion.events (station, journal_id, seq, at, kind, body) VALUES ('" +
               station + "', gen_random_uuid(), 1, now(), 'run_started', '{\"run\": 1}')";
    };
    auto own = pg.psql(db, insert("st1"), "st1");
    EXPECT_EQ(own.status, 0) << own.out;
    auto other = pg.psql(db, insert("st2"), "st1");
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.out.find("row-level security"), std::string::npos) << other.out;
    EXPECT_NE(pg.psql(db, "UPDATE pellion.events SET kind = 'x'", "st1").status, 0);
    EXPECT_NE(pg.psql(db, "DELETE FROM pellion.events", "st1").status, 0);
    EXPECT_NE(pg.psql(db, "SELECT body FROM pellion.events", "st1").status, 0);
    EXPECT_EQ(pg.value(db, "SELECT count(*) FROM pellion.events").substr(0, 1), "1");
    EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM pellion.events", "st2").out, "0\n");
}

// The views by the journal's rules: per assembly its labels over its own request, its reprints
// and the recoveries of either, every copy state included.
TEST(SetupPlantDb, ViewsDeriveAssembliesAndLabelsFromTheEvents) {
    PrivatePostgres pg;
    const std::string db = pg.create_database();
    ASSERT_EQ(run(setup_script() + " " + quote(pg.conninfo(db)) + " st1").status, 0);
    // (seq, kind, body) of one journal.
    const std::vector<std::pair<std::string, std::string>> events{
        {"run_started", R"({"run": 1, "version": "0.1.0"})"},
        {"assembly_paired",
         R"({"run": 1, "assembly": 1, "product": "R07", "product_serial": "R07A1", "board": "B1", "battery": "BAT1", "outcome": "reported"})"},
        {"label_requested",
         R"({"run": 1, "request": 1, "purpose": "assembly", "assembly": 1, "product_serial": "R07A1", "copies": 2})"},
        {"copy_handed", R"({"run": 1, "request": 1, "copy": 1, "job_id": 11, "duration_us": 5})"},
        {"copy_handed", R"({"run": 1, "request": 1, "copy": 2, "job_id": 12, "duration_us": 5})"},
        {"job_ended", R"({"run": 1, "request": 1, "copy": 1, "job_id": 11, "end": "completed"})"},
        {"job_ended",
         R"({"run": 1, "request": 1, "copy": 2, "job_id": 12, "end": "aborted", "reasons": "job-aborted-by-system"})"},
        {"label_requested",
         R"({"run": 1, "request": 2, "purpose": "reprint", "assembly": 1, "product_serial": "R07A1", "copies": 1})"},
        {"copy_handed",
         R"({"run": 1, "request": 2, "copy": 1, "error": "lost", "maybe_taken": true, "duration_us": 5})"},
        {"copy_checked", R"({"run": 1, "request": 2, "copy": 1, "job_id": 13})"},
        {"job_waiting",
         R"({"run": 1, "request": 2, "copy": 1, "job_id": 13, "reason": "printer out of labels"})"},
        {"assembly_paired",
         R"({"run": 1, "assembly": 2, "product": "K01", "product_serial": "K01A2", "board": "B2", "outcome": "refused", "http_status": 409})"},
        {"assembly_paired",
         R"({"run": 1, "assembly": 3, "product": "R07", "product_serial": "R07A3", "board": "B3", "battery": "BAT3", "outcome": "reported"})"},
        {"label_requested",
         R"({"run": 1, "request": 3, "purpose": "assembly", "assembly": 3, "product_serial": "R07A3", "copies": 2})"},
        {"copy_handed",
         R"({"run": 1, "request": 3, "copy": 1, "error": "refused", "maybe_taken": false, "duration_us": 5})"},
        {"run_started", R"({"run": 16, "version": "0.1.0"})"},
        {"label_requested",
         R"({"run": 16, "request": 4, "purpose": "recovery", "recovers": 3, "product_serial": "R07A3", "copies": 1})"},
        {"copy_handed", R"({"run": 16, "request": 4, "copy": 1, "job_id": 14, "duration_us": 5})"},
        {"job_ended", R"({"run": 16, "request": 4, "copy": 1, "job_id": 14, "end": "completed"})"},
        {"label_requested",
         R"({"run": 16, "request": 5, "purpose": "recovery", "recovers": 4, "product_serial": "R07A3", "copies": 1})"},
        {"copy_handed", R"({"run": 16, "request": 5, "copy": 1, "job_id": 15, "duration_us": 5})"},
        {"job_ended", R"({"run": 16, "request": 5, "copy": 1, "job_id": 15, "end": "forgotten"})"},
    };
    std::string values;
    for (std::size_t i = 0; i < events.size(); ++i) {
        values += fmt::format(
            "{}('st1', '6f1c2c1e-3c55-4c43-9d4e-0c2d8f0e7a11', {}, "
            "timestamptz '2027-01-03 07:00:00+00' + {} * interval '1 minute', "
            "{}, {})",
            i ? "," : "", i + 1, i, quote(events[i].first), quote(events[i].second));
    }
    auto inserted = pg.psql(
        db,
        "INSERT INTO pellion.events (station, journal_id, seq, at, kind, body) VALUES " + values);
    ASSERT_EQ(inserted.status, 0) << inserted.out;
    EXPECT_EQ(pg.value(db,
                       "SELECT product_serial, board, coalesce(battery, '-'), outcome, "
                       "labels_printed, labels_failed, labels_waiting, reprints, label_job_ids "
                       "FROM pellion.assemblies ORDER BY at"),
              "R07A1|B1|BAT1|reported|1|1|1|1|{11,12,13}\n"
              "K01A2|B2|-|refused|0|0|0|0|{}\n"
              "R07A3|B3|BAT3|reported|1|1|0|0|{14,15}");
    // By any of the three serials.
    for (const char* serial : {"R07A1", "B1", "BAT1"}) {
        EXPECT_EQ(pg.value(db, fmt::format("SELECT station || ' ' || product_serial || ' ' || "
                                           "battery FROM pellion.trace('{}')",
                                           serial)),
                  "st1 R07A1 BAT1");
    }
    EXPECT_EQ(
        pg.value(db,
                 "SET TimeZone = 'UTC'; SELECT day || ' ' || shift || ' ' || product || ' ' || "
                 "assemblies || ' ' || not_delivered || ' ' || labels_not_all_printed "
                 "FROM pellion.counts_by_shift ORDER BY product"),
        "2027-01-03 06:00:00 K01 1 1 0\n2027-01-03 06:00:00 R07 2 0 2");
    EXPECT_EQ(pg.value(db, "SELECT assemblies || ' ' || first_pass FROM pellion.first_pass_yield"),
              "3 0");
    EXPECT_EQ(pg.value(db,
                       "SELECT product_serial || ' ' || copies || ' ' || printed || ' ' || "
                       "failed FROM pellion.reprints"),
              "R07A1 1 0 0");
}

}  // namespace

namespace {

// A schema made by a newer script is left alone: this one refuses, and says which to use.
TEST(SetupPlantDb, LeavesANewerSchemaAlone) {
    PrivatePostgres pg;
    const std::string db = pg.create_database();
    ASSERT_EQ(run(setup_script() + " " + quote(pg.conninfo(db))).status, 0);
    pg.psql(db, "UPDATE pellion.schema_version SET version = 2");
    auto r = run(setup_script() + " " + quote(pg.conninfo(db)) + " st7");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("newer than this script's 1"), std::string::npos) << r.out;
    EXPECT_EQ(pg.value(db, "SELECT count(*) FROM pg_roles WHERE rolname = 'st7'"), "0");
    EXPECT_EQ(pg.value(db, "SELECT version FROM pellion.schema_version"), "2");
}

}  // namespace

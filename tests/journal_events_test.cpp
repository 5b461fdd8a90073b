// The journal as a sequence of events: each record written once as an event, the tables
// History reads made again from the events alone, random histories of a label request against
// a plain model of what it should say, the owed labels of earlier runs through kills, recoveries
// and dismissals, and a schema 3 file migrated forward. Real SQLite files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "journal/journal_events.hpp"
#include "journal/journal_recorder.hpp"
#include "journal/journal_schema.hpp"
#include "support/ids.hpp"
#include "support/named_case.hpp"
#include "support/polling.hpp"
#include "support/schema_three.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::journal;
using namespace pellion::testing;
using namespace std::chrono_literals;

namespace {

using pellion::testing::PrintTo;

const auto kT0 = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
constexpr const char* kSerial = "R07A000000001";

JournalOptions clock_at(std::chrono::system_clock::time_point t) {
    return {.clock = [t] { return t; }, .check_at_open = false};
}

std::unique_ptr<Journal> open_at(const std::filesystem::path& dir,
                                 std::chrono::system_clock::time_point t) {
    auto journal = Journal::open(dir, clock_at(t));
    EXPECT_TRUE(journal) << journal.error().full();
    return journal ? std::move(*journal) : nullptr;
}

models::PairingRecord reported(std::chrono::system_clock::time_point t, const std::string& serial) {
    return {.time = t,
            .selected = models::ProductId::ring(7),
            .product_serial = serial,
            .board = "12A34B56789",
            .battery = "JA12B34567"};
}

models::LabelRequestRecord asked(std::chrono::system_clock::time_point t, std::int64_t key,
                                 std::uint32_t copies, const std::string& serial = kSerial) {
    return {.time = t, .key = models::LabelKey{key}, .product_serial = serial, .copies = copies};
}

models::CopyRecord handed(std::chrono::system_clock::time_point t, std::int64_t key,
                          std::uint32_t copy, std::optional<int> job) {
    return {.time = t,
            .request = models::LabelKey{key},
            .copy = copy,
            .product_serial = kSerial,
            .job_id = pellion::testing::job_or_none(job),
            .error = job ? "" : "server-error-not-accepting-jobs"};
}

// The printer finished copy `copy`'s job.
models::CopyEndRecord completed(std::chrono::system_clock::time_point t, std::int64_t key,
                                std::uint32_t copy, int job) {
    return {
        .time = t, .request = models::LabelKey{key}, .copy = copy, .job_id = models::JobId{job}};
}

// Every row of the tables the events make, as text, in a stable order.
std::vector<std::string> tables(SQLite::Database& db) {
    std::vector<std::string> rows;
    const char* queries[] = {
        "SELECT id, started_at FROM runs ORDER BY id",
        "SELECT at, kind, serial, product_serial, error, battery_year, outdated, duration_us "
        "FROM scans ORDER BY id",
        "SELECT id, at, product, product_serial, board, battery, outcome, http_status, error, "
        "report_us FROM assemblies ORDER BY id",
        "SELECT id, at, run_id, purpose, assembly_id, recovers, product_serial, copies, "
        "accepted, failed, waiting, completed, checking, owed, settled, settled_at, "
        "settled_copies FROM label_requests ORDER BY id",
        "SELECT at, request_id, copy_index, job_id, error, duration_us, job_state, job_ended_at, "
        "job_reasons, state, told, waiting_reason FROM copies ORDER BY request_id, copy_index",
    };
    for (const char* q : queries) {
        SQLite::Statement s(db, q);
        while (s.executeStep()) {
            std::string row = q;
            for (int i = 0; i < s.getColumnCount(); ++i)
                row += "|" + (s.getColumn(i).isNull() ? "∅" : s.getColumn(i).getString());
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// The tables made again from the file's events alone, into a fresh journal of the same schema.
void expect_rebuilt_equal(const std::filesystem::path& dir) {
    SQLite::Database source(dir / kJournalFileName, SQLite::OPEN_READONLY);
    TempDir fresh;
    { ASSERT_TRUE(Journal::open(fresh.path(), clock_at(kT0))); }
    SQLite::Database target(fresh.path() / kJournalFileName, SQLite::OPEN_READWRITE);
    target.exec("DELETE FROM events; DELETE FROM runs;");
    events::replay(target, source);
    EXPECT_EQ(tables(target), tables(source));
}

std::int64_t count(const std::filesystem::path& dir, const std::string& sql) {
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt64();
}

// An assembly's two copies on record, the first printed, the second waiting at the printer.
void two_copies_one_printed(const std::filesystem::path& dir) {
    auto journal = open_at(dir, kT0);
    ASSERT_TRUE(journal);
    const Entry records[] = {reported(kT0, kSerial), asked(kT0, 1, 2), handed(kT0 + 1s, 1, 1, 7301),
                             handed(kT0 + 2s, 1, 2, 7302), completed(kT0 + 3s, 1, 1, 7301)};
    ASSERT_TRUE(journal->write(records));
}

std::uint32_t owed_copies(Journal& journal) {
    auto owed = journal.unfinished();
    EXPECT_TRUE(owed);
    std::uint32_t n = 0;
    for (const UnfinishedRequest& r : *owed) n += r.missing;
    return n;
}

}  // namespace

// Each record is one event, in order, with its run; the file has an id of its own, and a fresh
// file another.
TEST(JournalEvents, EachRecordIsOneEventAndTheFileHasItsOwnId) {
    TempDir dir;
    auto journal = open_at(dir.path(), kT0);
    ASSERT_TRUE(journal);
    const std::string id = journal->journal_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    const Entry records[] = {
        models::BoardScanRecord{.time = kT0, .board = "12A34B56789", .product_serial = kSerial},
        reported(kT0, kSerial),
        asked(kT0, 1, 2),
        handed(kT0 + 1s, 1, 1, 7301),
        handed(kT0 + 2s, 1, 2, 7302),
        completed(kT0 + 3s, 1, 1, 7301)};
    ASSERT_TRUE(journal->write(records));
    SQLite::Database db(dir.path() / kJournalFileName, SQLite::OPEN_READONLY);
    SQLite::Statement s(db, "SELECT kind, json_extract(body, '$.run') FROM events ORDER BY seq");
    std::vector<std::string> kinds;
    while (s.executeStep()) {
        kinds.push_back(s.getColumn(0).getString());
        EXPECT_EQ(s.getColumn(1).getInt64(), journal->run().value);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"run_started", "board_scanned", "assembly_paired",
                                               "label_requested", "copy_handed", "copy_handed",
                                               "job_ended"}));
    EXPECT_EQ(db.execAndGet("SELECT journal_id FROM journal_info").getString(), id);
    journal.reset();
    expect_rebuilt_equal(dir.path());

    TempDir other;
    auto fresh = open_at(other.path(), kT0);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->journal_id(), id);
}

// Random histories of one label request, over two runs (a kill between them), against a plain
// model of what its counts and the copies it owes must be. The tables made again from the
// events alone match what the journal wrote.
TEST(JournalEvents, RandomHistoriesOfARequestMatchThePlainModel) {
    std::mt19937 random(20270103);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        TempDir dir;
        const auto pick = [&](int n) { return static_cast<int>(random() % n); };
        const std::uint32_t copies = 1 + pick(3);
        const bool recovery = pick(4) == 0;
        // The plain model: each copy's state and whether its failure was shown while its run
        // lived.
        struct Copy {
            std::string state = "asked";
            bool told = true;
            int job = 0;
        };
        std::vector<Copy> model(copies);
        models::RequestId request{};
        {
            auto journal = open_at(dir.path(), kT0);
            ASSERT_TRUE(journal);
            std::vector<Entry> records;
            models::LabelRequestRecord r = asked(kT0, 1, copies);
            if (recovery) r.purpose = models::LabelPurpose::Recovery;
            records.push_back(r);
            for (std::uint32_t c = 1; c <= copies; ++c) {
                const int fate = pick(5);
                if (fate == 0) break;  // the kill came first
                Copy& m = model[c - 1];
                if (fate == 1) {
                    records.push_back(handed(kT0 + 1s, 1, c, std::nullopt));
                    m.state = "failed";
                    break;  // the printer drops the rest of a failed request
                }
                m.job = 7300 + static_cast<int>(c);
                if (fate == 2) {
                    // The answer was lost; asked about, or not before the kill.
                    models::CopyRecord lost = handed(kT0 + 1s, 1, c, std::nullopt);
                    lost.maybe_taken = true;
                    records.push_back(lost);
                    const int check = pick(3);
                    if (check == 0) {
                        m.state = "checking";
                        break;
                    }
                    records.push_back(models::CopyCheckedRecord{
                        .time = kT0 + 2s,
                        .request = models::LabelKey{1},
                        .copy = c,
                        .job_id = check == 1 ? std::optional(models::JobId{m.job}) : std::nullopt});
                    if (check == 2) {
                        m.state = "failed";
                        break;
                    }
                } else {
                    records.push_back(handed(kT0 + 1s, 1, c, m.job));
                }
                m.state = "waiting";
                const int end = pick(4);
                if (end == 0) continue;
                const models::JobEnd ends[] = {models::JobEnd::Completed, models::JobEnd::Aborted,
                                               models::JobEnd::Unknown};
                records.push_back(models::CopyEndRecord{.time = kT0 + 3s,
                                                        .request = models::LabelKey{1},
                                                        .copy = c,
                                                        .job_id = models::JobId{m.job},
                                                        .end = ends[end - 1]});
                m.state = end == 1 ? "printed" : end == 2 ? "failed" : "accepted";
            }
            auto written = journal->write(records);
            ASSERT_TRUE(written) << written.error().full();
            request = written->front();
        }
        // The next run hears of jobs that were still waiting; nobody was told of those.
        auto journal = open_at(dir.path(), kT0 + 1h);
        ASSERT_TRUE(journal);
        std::vector<Entry> late;
        for (Copy& m : model) {
            if (m.state != "waiting" || pick(2) == 0) continue;
            late.push_back(models::CopyEndRecord{
                .time = kT0 + 2h, .job_id = models::JobId{m.job}, .end = models::JobEnd::Aborted});
            m.state = "failed";
            m.told = false;
        }
        ASSERT_TRUE(journal->write(late));

        std::map<std::string, std::uint32_t> n;
        std::uint32_t told_failed = 0;
        std::uint32_t untold_failed = 0;
        for (const Copy& m : model) {
            ++n[m.state];
            if (m.state == "failed") ++(m.told ? told_failed : untold_failed);
        }
        // Owed: what never came out and nobody was told of; a recovery also owes what it was
        // told failed (its labels were owed before it).
        std::uint32_t owed = untold_failed;
        if (recovery || told_failed == 0) owed += n["asked"] + n["checking"];
        if (recovery) owed += told_failed;
        const auto row = [&](const char* column) {
            return count(dir.path(), fmt::format("SELECT {} FROM label_requests WHERE id = {}",
                                                 column, request));
        };
        EXPECT_EQ(row("completed"), n["printed"]);
        EXPECT_EQ(row("waiting"), n["waiting"]);
        EXPECT_EQ(row("failed"), n["failed"]);
        EXPECT_EQ(row("checking"), n["checking"]);
        EXPECT_EQ(row("accepted"), n["printed"] + n["waiting"] + n["accepted"]);
        EXPECT_EQ(owed_copies(*journal), owed);
        journal.reset();
        expect_rebuilt_equal(dir.path());
    }
}

// An earlier run's copy that the printer drops after its request's missing copies were
// recovered or dismissed is owed again: one of the two labels never came out.
TEST(JournalEvents, AnEarlierCopyAbortedAfterTheNoticeWasSettledIsOwedAgain) {
    for (const bool recover : {true, false}) {
        SCOPED_TRACE(recover ? "Print them" : "Dismiss");
        TempDir dir;
        {
            // The first copy waits at a printer out of labels, the second never got there.
            auto journal = open_at(dir.path(), kT0);
            const Entry records[] = {reported(kT0, kSerial), asked(kT0, 1, 2),
                                     handed(kT0 + 1s, 1, 1, 7301)};
            ASSERT_TRUE(journal->write(records));
        }
        auto journal = open_at(dir.path(), kT0 + 1h);
        auto owed = journal->unfinished();
        ASSERT_TRUE(owed);
        ASSERT_EQ(owed->size(), 1u);
        EXPECT_EQ(owed->front().missing, 1u);
        if (recover) {
            models::LabelRequestRecord r = asked(kT0 + 1h, 1, 1);
            r.purpose = models::LabelPurpose::Recovery;
            r.of = models::RecoveryOf{owed->front().id};
            const Entry records[] = {r, handed(kT0 + 1h, 1, 1, 7302),
                                     completed(kT0 + 1h, 1, 1, 7302)};
            ASSERT_TRUE(journal->write(records));
        } else {
            ASSERT_TRUE(journal->dismiss_unfinished());
        }
        EXPECT_EQ(owed_copies(*journal), 0u);
        const Entry aborted[] = {models::CopyEndRecord{.time = kT0 + 2h,
                                                       .job_id = models::JobId{7301},
                                                       .end = models::JobEnd::Aborted,
                                                       .reasons = "job-aborted-by-system"}};
        ASSERT_TRUE(journal->write(aborted));
        owed = journal->unfinished();
        ASSERT_TRUE(owed);
        ASSERT_EQ(owed->size(), 1u) << "the original owes the copy the printer dropped";
        EXPECT_EQ(owed->front().missing, 1u);
        journal.reset();
        auto next = open_at(dir.path(), kT0 + 3h);
        EXPECT_EQ(owed_copies(*next), 1u) << "and still after a restart";
        next.reset();
        expect_rebuilt_equal(dir.path());
    }
}

// Two unclean runs in a row: each job the print server lists belongs to a request of the run
// that lived when the job was made, so neither run is owed the other's labels.
TEST(JournalEvents, JobsFoundAtStartBelongToTheRunThatLivedWhenTheyWereMade) {
    TempDir dir;
    {
        auto journal = open_at(dir.path(), kT0);
        const Entry records[] = {asked(kT0 + 10s, 1, 2, "R07A000000001")};
        ASSERT_TRUE(journal->write(records));
    }
    {
        auto journal = open_at(dir.path(), kT0 + 1h);
        const Entry records[] = {asked(kT0 + 1h + 10s, 1, 2, "R07A000000002")};
        ASSERT_TRUE(journal->write(records));
    }
    auto journal = open_at(dir.path(), kT0 + 2h);
    // One copy of the first run's request made before its kill, both of the second's.
    const models::TakenJob jobs[] = {{.job_id = models::JobId{7301}, .created = kT0 + 11s},
                                     {.job_id = models::JobId{7302}, .created = kT0 + 1h + 11s},
                                     {.job_id = models::JobId{7303}, .created = kT0 + 1h + 12s}};
    auto adopted = journal->adopt_taken_jobs(jobs, kT0 + 2h);
    ASSERT_TRUE(adopted) << adopted.error().full();
    EXPECT_EQ(adopted->size(), 3u);
    auto owed = journal->unfinished();
    ASSERT_TRUE(owed);
    ASSERT_EQ(owed->size(), 1u);
    EXPECT_EQ(owed->front().product_serial, "R07A000000001");
    EXPECT_EQ(owed->front().missing, 1u);
}

// A schema 3 file keeps every row and count as it was; one event marks what came before the
// events, and from then on the tables are made from events again.
TEST(JournalEvents, ASchemaThreeJournalIsMigratedWithItsRowsAsTheyWere) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(two_copies_one_printed(dir.path()));
    std::vector<std::string> before;
    {
        // Back to what a schema 3 file holds.
        SQLite::Database db(dir.path() / kJournalFileName, SQLite::OPEN_READWRITE);
        pellion::testing::back_to_schema_three(db);
        SQLite::Statement s(db,
                            "SELECT id, copies, accepted, failed, waiting, completed FROM "
                            "label_requests ORDER BY id");
        while (s.executeStep())
            before.push_back(fmt::format("{} {} {} {} {} {}", s.getColumn(0).getInt64(),
                                         s.getColumn(1).getInt64(), s.getColumn(2).getInt64(),
                                         s.getColumn(3).getInt64(), s.getColumn(4).getInt64(),
                                         s.getColumn(5).getInt64()));
    }
    auto journal = open_at(dir.path(), kT0 + 1h);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->open_report().migrated_from, 3);
    EXPECT_EQ(count(dir.path(), "SELECT COUNT(*) FROM events WHERE kind = 'history_imported'"), 1);
    EXPECT_EQ(count(dir.path(),
                    "SELECT json_extract(body, '$.last_assembly') FROM events WHERE "
                    "kind = 'history_imported'"),
              1);
    {
        SQLite::Database db(dir.path() / kJournalFileName, SQLite::OPEN_READONLY);
        SQLite::Statement s(db,
                            "SELECT id, copies, accepted, failed, waiting, completed FROM "
                            "label_requests ORDER BY id");
        std::vector<std::string> after;
        while (s.executeStep())
            after.push_back(fmt::format("{} {} {} {} {} {}", s.getColumn(0).getInt64(),
                                        s.getColumn(1).getInt64(), s.getColumn(2).getInt64(),
                                        s.getColumn(3).getInt64(), s.getColumn(4).getInt64(),
                                        s.getColumn(5).getInt64()));
        EXPECT_EQ(after, before);
        EXPECT_EQ(db.execAndGet("SELECT group_concat(copy_index || ':' || state, ' ') FROM "
                                "(SELECT * FROM copies ORDER BY id)")
                      .getString(),
                  "1:printed 2:waiting");
    }
    // The file as the migration left it, to make the tables again from the events after it.
    TempDir snapshot;
    {
        SQLite::Database db(dir.path() / kJournalFileName, SQLite::OPEN_READONLY);
        db.backup((snapshot.path() / kJournalFileName).c_str(), SQLite::Database::Save);
    }
    // The old copy still waiting ends by its job id, as an earlier run's; a new assembly comes.
    const Entry ended[] = {models::CopyEndRecord{.time = kT0 + 2h, .job_id = models::JobId{7302}},
                           reported(kT0 + 2h, "R07A000000002"),
                           asked(kT0 + 2h, 1, 2, "R07A000000002"), handed(kT0 + 2h, 1, 1, 7303)};
    ASSERT_TRUE(journal->write(ended));
    EXPECT_EQ(count(dir.path(), "SELECT completed FROM label_requests WHERE id = 1"), 2);
    journal.reset();
    SQLite::Database source(dir.path() / kJournalFileName, SQLite::OPEN_READONLY);
    SQLite::Database target(snapshot.path() / kJournalFileName, SQLite::OPEN_READWRITE);
    const std::int64_t mark =
        source.execAndGet("SELECT seq FROM events WHERE kind = 'history_imported'").getInt64();
    // The snapshot has the events up to its own open; the rest are replayed.
    const std::int64_t upto = target.execAndGet("SELECT MAX(seq) FROM events").getInt64();
    ASSERT_GE(upto, mark);
    events::replay(target, source, upto);
    EXPECT_EQ(tables(target), tables(source));
}

// A write commits its events and the tables follow; a record that needs the tables to find what
// it names brings them up first, and a kill before they follow loses nothing: the next open
// applies what was left, once.
TEST(JournalEvents, TheTablesFollowTheEventsAndAKillBeforeThemLosesNothing) {
    TempDir dir;
    {
        JournalOptions options = clock_at(kT0);
        options.projection_batch = 1'000'000;
        auto opened = Journal::open(dir.path(), options);
        ASSERT_TRUE(opened) << opened.error().full();
        Journal& journal = **opened;
        const Entry asked_for[] = {reported(kT0, kSerial), asked(kT0, 1, 2),
                                   handed(kT0 + 1s, 1, 1, 7301)};
        ASSERT_TRUE(journal.write(asked_for));
        EXPECT_EQ(count(dir.path(), "SELECT COUNT(*) FROM assemblies"), 0) << "events alone";
        EXPECT_EQ(journal.unprojected(), 3);
        // No copy number: the journal counts the request's copies, so the tables come first.
        const Entry next[] = {handed(kT0 + 2s, 1, 0, 7302)};
        ASSERT_TRUE(journal.write(next));
        EXPECT_EQ(journal.unprojected(), 1);
        const Entry ends[] = {completed(kT0 + 3s, 1, 1, 7301), completed(kT0 + 3s, 1, 2, 7302)};
        ASSERT_TRUE(journal.write(ends));
        EXPECT_EQ(count(dir.path(), "SELECT completed FROM label_requests"), 0);
        // Killed here: the journal goes without bringing its tables up.
    }
    EXPECT_EQ(count(dir.path(),
                    "SELECT COUNT(*) FROM events WHERE seq > (SELECT projected_upto FROM "
                    "journal_info)"),
              3);
    {
        auto journal = open_at(dir.path(), kT0 + 1h);
        ASSERT_TRUE(journal);
        EXPECT_EQ(journal->unprojected(), 0);
        EXPECT_EQ(owed_copies(*journal), 0u);
    }
    SQLite::Database db(dir.path() / kJournalFileName, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT group_concat(copy_index || ':' || job_id || ':' || state, ' ') "
                            "FROM (SELECT * FROM copies ORDER BY id)")
                  .getString(),
              "1:7301:printed 2:7302:printed");
    EXPECT_EQ(db.execAndGet("SELECT completed || '/' || copies FROM label_requests").getString(),
              "2/2");
    expect_rebuilt_equal(dir.path());
}

// A version 4 file, whose tables were written with each event, is taken forward without
// applying its events again.
TEST(JournalEvents, AVersionFourJournalIsMigratedWithoutApplyingItsEventsAgain) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(two_copies_one_printed(dir.path()));
    {
        SQLite::Database db(dir.path() / kJournalFileName, SQLite::OPEN_READWRITE);
        db.exec(
            "ALTER TABLE journal_info DROP COLUMN projected_upto; "
            "CREATE INDEX copies_request ON copies(request_id); PRAGMA user_version = 4;");
    }
    auto journal = open_at(dir.path(), kT0 + 1h);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->open_report().migrated_from, 4);
    journal.reset();
    EXPECT_EQ(count(dir.path(), "SELECT COUNT(*) FROM copies"), 2);
    EXPECT_EQ(count(dir.path(), "SELECT accepted FROM label_requests"), 2);
    EXPECT_EQ(count(dir.path(), "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'copies_request'"),
              0);
    expect_rebuilt_equal(dir.path());
}

// The recorder's thread brings the tables up once its queue has been quiet a while, without a
// flush or a close.
TEST(JournalEvents, TheRecordersTablesFollowOnceTheQueueIsQuiet) {
    TempDir dir;
    auto recorder = std::make_shared<JournalRecorder>(
        [](const UnfinishedRequest&) {}, nullptr, station::UiContextContainer{},
        JournalRecorderConfig{
            .dir = [&dir]() -> core::Result<std::filesystem::path> { return dir.path(); },
            .options = clock_at(kT0),
            .projection_delay = 20ms});
    recorder->start();
    recorder->pairing_finished(reported(kT0, kSerial));
    recorder->label_requested(asked(kT0, 1, 2));
    recorder->copy_finished(handed(kT0 + 1s, 1, 1, 7301));
    ASSERT_TRUE(eventually([&] { return recorder->waiting() == 0; }, 5s));
    EXPECT_TRUE(eventually(
        [&] {
            return count(dir.path(),
                         "SELECT COUNT(*) FROM copies c JOIN label_requests r ON "
                         "r.id = c.request_id JOIN assemblies a ON a.id = "
                         "r.assembly_id") == 1;
        },
        5s));
    EXPECT_FALSE(recorder->close());
    expect_rebuilt_equal(dir.path());
}

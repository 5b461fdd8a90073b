// What the journal holds after each fault that meets a label request: a torn file, a file set
// aside while copies are in flight, another process holding the write lock across an assembly,
// a recovery still queued at the close and a recovery copy that fails. Real SQLite files; the
// label desk and the recorder as the station wires them, the printer's reports made by hand.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "journal/journal_recorder.hpp"
#include "station/health_cell.hpp"
#include "station/label_desk.hpp"
#include "station/ui_context.hpp"
#include "support/ids.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::journal;
using namespace pellion::testing;
using namespace std::chrono_literals;

namespace {

const auto kNow = std::chrono::system_clock::now();
constexpr const char* kSerial = "R07A000000001";

models::PairingRecord reported(const std::string& serial) {
    return {.time = kNow,
            .selected = models::ProductId::ring(7),
            .product_serial = serial,
            .board = "12A34B56789",
            .battery = "JA12B34567"};
}

// The station's label side on a journal folder: the desk hands requests to a printer channel
// the test reads (or leaves full), the recorder is driven by `flush` unless started.
struct LabelSide {
    explicit LabelSide(const std::filesystem::path& dir, JournalOptions options = {})
        : health(std::make_shared<station::StationHealthCell>()) {
        auto [tx, rx] = core::bounded_queue<models::PrintRequest>(1);
        print_rx.emplace(std::move(rx));
        print_tx.emplace(tx);
        recorder = std::make_shared<JournalRecorder>(
            [this](const UnfinishedRequest& owed) {
                desk->ask({.purpose = models::LabelPurpose::Recovery,
                           .text = owed.product_serial,
                           .copies = owed.missing,
                           .of = models::RecoveryOf{owed.id}});
            },
            health, station::UiContextContainer{},
            JournalRecorderConfig{
                .dir = [dir]() -> core::Result<std::filesystem::path> { return dir; },
                .options = options,
                .retry_period = 0s,
                .write_retry_period = 50ms});
        desk = std::make_shared<station::LabelDesk>(std::move(tx), recorder);
    }
    // A reported assembly and its labels, as the assembly manager asks for them.
    models::LabelKey assembly(const std::string& serial) {
        recorder->pairing_finished(reported(serial));
        return desk->ask({.purpose = models::LabelPurpose::Assembly, .text = serial, .copies = 2});
    }
    // What the printer reports of one copy.
    void copy(models::LabelKey key, std::optional<int> job) {
        recorder->copy_finished({.time = kNow,
                                 .request = key,
                                 .product_serial = kSerial,
                                 .job_id = pellion::testing::job_or_none(job),
                                 .error = job ? "" : "Printing barcode: refused"});
    }

    // The first copy went out whole and its answer never came back.
    void answer_lost(models::LabelKey key) {
        recorder->copy_finished({.time = kNow,
                                 .request = key,
                                 .copy = 1,
                                 .product_serial = kSerial,
                                 .error = "Connection closed by the server",
                                 .maybe_taken = true});
    }

    station::SharedStationHealth health;
    std::optional<core::QueueSender<models::PrintRequest>> print_tx;
    std::optional<core::QueueReceiver<models::PrintRequest>> print_rx;
    std::shared_ptr<JournalRecorder> recorder;
    std::shared_ptr<station::LabelDesk> desk;
};

int count(const std::filesystem::path& dir, const std::string& sql) {
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt();
}

std::vector<std::filesystem::path> set_aside(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("journal.sqlite3.corrupt-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm"))
            kept.push_back(entry.path());
    }
    return kept;
}

// Junk over the whole file from its second page on: the header stays, the tables do not.
void tear(const std::filesystem::path& file) {
    const auto size = std::filesystem::file_size(file);
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(4096);
    const std::string junk(size > 4096 ? size - 4096 : 0, '\x5a');
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// The pages go bad under the running station; another connection's write makes it read them
// afresh.
void damage_under_the_station(const std::filesystem::path& dir) {
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    tear(dir / kJournalFileName);
    db.exec("PRAGMA application_id = 1349280844");
}

// An earlier run that asked for `copies` labels of kSerial and printed none.
models::RequestId owed_from_an_earlier_run(const std::filesystem::path& dir, std::uint32_t copies) {
    auto journal = Journal::open(dir);
    EXPECT_TRUE(journal) << journal.error().full();
    const Entry owed[] = {
        reported(kSerial),
        models::LabelRequestRecord{
            .time = kNow, .key = models::LabelKey{1}, .product_serial = kSerial, .copies = copies}};
    return (*journal)->write(owed)->front();
}

// Each copy is on record with its request, the request counts what was accepted, and it
// belongs to its assembly.
void expect_printed_with_its_request(const std::filesystem::path& dir) {
    EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM copies WHERE request_id IS NOT NULL"), 2);
    EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM copies"), 2);
    EXPECT_EQ(count(dir,
                    "SELECT accepted FROM label_requests WHERE purpose = 'assembly' AND "
                    "assembly_id = (SELECT id FROM assemblies WHERE outcome = 'reported')"),
              2);
}

TEST(JournalLabelFaults, ATornFileIsSetAsideAtOpenAndTheRunGoesOnInAFreshOne) {
    // With the check at open, and without it (the open's own reads meet the damage).
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check ? "checked at open" : "found by the open's reads");
        TempDir dir;
        {
            auto journal = Journal::open(dir.path());
            ASSERT_TRUE(journal);
            std::vector<Entry> earlier;
            for (int i = 0; i < 300; ++i)
                earlier.push_back(reported(fmt::format("R07A{:09}", 100 + i)));
            ASSERT_TRUE((*journal)->write(earlier));
        }
        {
            SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE);
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        tear(dir / kJournalFileName);
        LogCapture logs;
        LabelSide side(dir.path(), {.check_at_open = check});
        const models::LabelKey key = side.assembly(kSerial);
        side.copy(key, 11);
        side.copy(key, 12);
        side.recorder->flush();
        EXPECT_EQ(side.recorder->waiting(), 0u);
        EXPECT_EQ(set_aside(dir.path()).size(), 1u);
        EXPECT_EQ(side.health->get().journal.state, models::PeerState::Ready);
        EXPECT_EQ(count(dir.path(), "SELECT COUNT(*) FROM assemblies"), 1);
        expect_printed_with_its_request(dir.path());
    }
}

TEST(JournalLabelFaults, AFileSetAsideWhileCopiesAreInFlightLeavesNoCopyOrphaned) {
    TempDir dir;
    LabelSide side(dir.path());
    const models::LabelKey key = side.assembly(kSerial);
    side.recorder->flush();
    ASSERT_EQ(count(dir.path(), "SELECT COUNT(*) FROM label_requests"), 1);
    damage_under_the_station(dir.path());
    side.copy(key, 21);
    side.copy(key, 22);
    LogCapture logs;
    side.recorder->flush();  // meets the damage, sets the file aside
    side.recorder->flush();  // the fresh journal
    EXPECT_EQ(side.recorder->waiting(), 0u);
    EXPECT_EQ(set_aside(dir.path()).size(), 1u);
    EXPECT_EQ(logs->count_containing("starting a fresh one"), 1u);
    expect_printed_with_its_request(dir.path());
    // And the next records go on in it.
    side.copy(side.assembly("R07A000000002"), 23);
    side.recorder->flush();
    EXPECT_EQ(count(dir.path(), "SELECT COUNT(*) FROM copies WHERE request_id IS NOT NULL"), 3);
}

// A copy whose answer was lost, found by the print server before the damage: the fresh file
// has it with its job, not "being checked" for ever.
TEST(JournalLabelFaults, ACopyCheckedBeforeASetAsideIsCheckedInTheFreshFile) {
    TempDir dir;
    LabelSide side(dir.path());
    const models::LabelKey key = side.assembly(kSerial);
    side.answer_lost(key);
    side.recorder->flush();
    side.recorder->copy_checked({.time = kNow,
                                 .request = key,
                                 .copy = 1,
                                 .product_serial = kSerial,
                                 .job_id = models::JobId{21}});
    side.recorder->flush();
    ASSERT_EQ(count(dir.path(), "SELECT COUNT(*) FROM copies WHERE job_id = 21"), 1);
    damage_under_the_station(dir.path());
    side.recorder->copy_finished({.time = kNow,
                                  .request = key,
                                  .copy = 2,
                                  .product_serial = kSerial,
                                  .job_id = models::JobId{22}});
    side.recorder->flush();  // meets the damage, sets the file aside
    side.recorder->flush();  // the fresh journal
    ASSERT_EQ(set_aside(dir.path()).size(), 1u);
    EXPECT_EQ(count(dir.path(), "SELECT COUNT(*) FROM copies WHERE state = 'checking'"), 0);
    EXPECT_EQ(count(dir.path(), "SELECT checking FROM label_requests"), 0);
    expect_printed_with_its_request(dir.path());
}

TEST(JournalLabelFaults, AWriteLockHeldElsewhereDelaysTheRecordButNobodyWaitsForIt) {
    TempDir dir;
    LabelSide side(dir.path());
    side.recorder->start();
    ASSERT_TRUE(eventually([&] { return side.recorder->journal_open(); }));
    {
        SQLite::Database other(dir / kJournalFileName, SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        // The whole assembly happens while the lock is held; none of these calls touches the
        // disk, so they all return while it is.
        const models::LabelKey key = side.assembly(kSerial);
        side.copy(key, 31);
        side.copy(key, 32);
        EXPECT_GT(side.recorder->waiting(), 0u);
        ASSERT_TRUE(eventually(
            [&] { return side.health->get().journal.state == models::PeerState::Failing; }, 10s));
        other.exec("ROLLBACK");
    }
    ASSERT_TRUE(eventually([&] { return side.recorder->waiting() == 0; }, 10s));
    EXPECT_EQ(side.health->get().journal.state, models::PeerState::Ready);
    // The close brings the tables up to the events.
    EXPECT_FALSE(side.recorder->close());
    expect_printed_with_its_request(dir.path());
}

// "Print them", then the close before the printer took the recovery: the next start owes the
// same copies once, as a recovery of the original.
TEST(JournalLabelFaults, ARecoveryQueuedAtTheCloseIsOwedExactlyOnce) {
    TempDir dir;
    const models::RequestId original = owed_from_an_earlier_run(dir.path(), 2);
    {
        LabelSide side(dir.path());
        models::PrintRequest earlier{"earlier", 1};
        ASSERT_EQ(side.print_tx->try_send(earlier),
                  core::QueueSender<models::PrintRequest>::TrySendStatus::Sent)
            << "the printer is busy";
        side.recorder->flush();
        ASSERT_EQ(side.recorder->unprinted_labels().copies, 2u);
        side.recorder->print_unprinted_labels();
        EXPECT_TRUE(side.recorder->unprinted_labels().settling);
        side.recorder->flush();  // asks the desk for the recovery
        side.recorder->flush();  // writes it
        EXPECT_EQ(side.recorder->unprinted_labels(), models::UnprintedLabels{});
        EXPECT_EQ(side.desk->close().size(), 1u) << "the recovery never reached the printer";
        EXPECT_FALSE(side.recorder->close());
    }
    auto journal = Journal::open(dir.path());
    ASSERT_TRUE(journal);
    const auto owed = (*journal)->unfinished();
    ASSERT_TRUE(owed);
    ASSERT_EQ(owed->size(), 1u) << "the recovery, not the original besides";
    EXPECT_EQ(owed->front().product_serial, kSerial);
    EXPECT_EQ(owed->front().missing, 2u);
    EXPECT_EQ(count(dir.path(), fmt::format("SELECT COUNT(*) FROM label_requests WHERE id = {} "
                                            "AND settled = 'recovered' AND owed = 0",
                                            original)),
              1);
    EXPECT_EQ(count(dir.path(), fmt::format("SELECT COUNT(*) FROM label_requests WHERE "
                                            "purpose = 'recovery' AND recovers = {} AND owed = 2",
                                            original)),
              1);
}

// A recovery copy that fails, however it fails (refused by the print server, found never
// made after its answer was lost, dropped at the printer), says so on the notice and stays
// owed at the next start.
TEST(JournalLabelFaults, AFailedRecoveryCopyIsShownAndStaysOwed) {
    struct Case {
        const char* name;
        std::function<void(LabelSide&, models::LabelKey key)> fail;
        const char* said;
    };
    const Case cases[] = {
        {"refused", [](LabelSide& side, models::LabelKey key) { side.copy(key, std::nullopt); },
         "refused"},
        {"never made",
         [](LabelSide& side, models::LabelKey key) {
             side.answer_lost(key);
             EXPECT_TRUE(side.recorder->unprinted_labels().note.empty())
                 << "not failed before the print server was asked";
             side.recorder->copy_checked({.time = kNow, .request = key, .copy = 1});
         },
         "made no job"},
        {"aborted at the printer",
         [](LabelSide& side, models::LabelKey key) {
             side.copy(key, 7301);
             side.recorder->copy_ended({.time = kNow,
                                        .request = key,
                                        .copy = 1,
                                        .job_id = models::JobId{7301},
                                        .end = models::JobEnd::Aborted,
                                        .reasons = "job-aborted-by-system"});
         },
         "job 7301 aborted at the printer (job-aborted-by-system)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        owed_from_an_earlier_run(dir.path(), 1);
        {
            LabelSide side(dir.path());
            side.recorder->flush();
            side.recorder->print_unprinted_labels();
            side.recorder->flush();
            side.recorder->flush();
            auto handed = side.print_rx->try_receive();
            auto* recovery = std::get_if<models::PrintRequest>(&handed);
            ASSERT_TRUE(recovery);
            EXPECT_EQ(recovery->purpose, models::LabelPurpose::Recovery);
            c.fail(side, recovery->id);
            const std::string note = side.recorder->unprinted_labels().note;
            EXPECT_NE(note.find("stays owed"), std::string::npos) << note;
            EXPECT_NE(note.find(c.said), std::string::npos) << note;
            EXPECT_FALSE(side.recorder->close());
        }
        auto journal = Journal::open(dir.path());
        ASSERT_TRUE(journal);
        const auto owed = (*journal)->unfinished();
        ASSERT_TRUE(owed);
        ASSERT_EQ(owed->size(), 1u);
        EXPECT_EQ(owed->front().missing, 1u);
        EXPECT_EQ(count(dir.path(), "SELECT failed FROM label_requests WHERE purpose = 'recovery'"),
                  1);
    }
}

// At start, a job the print server says it took for an owed copy is followed to its end like
// any copy left at the printer; when it could not be asked, the caution stays on the notice
// whatever earlier jobs do meanwhile, until the operator settles the labels.
TEST(JournalLabelFaults, JobsFoundAtStartAreFollowedAndTheCautionStaysUntilSettled) {
    TempDir dir;
    owed_from_an_earlier_run(dir.path(), 2);
    {
        LabelSide side(dir.path());
        std::mutex mutex;
        std::vector<models::JobId> followed;
        side.recorder->start(
            [](JobsAnswer answer) {
                answer(std::vector<models::TakenJob>{
                    {.job_id = models::JobId{7301}, .created = kNow}});
            },
            [&](std::vector<models::JobId> jobs) {
                std::lock_guard lock(mutex);
                followed.insert(followed.end(), jobs.begin(), jobs.end());
            });
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return followed == pellion::testing::job_ids({7301});
        }));
        EXPECT_TRUE(eventually([&] { return side.recorder->unprinted_labels().copies == 1; }));
        EXPECT_FALSE(side.recorder->unprinted_labels().printer_unanswered);
        side.recorder->copy_ended({.time = kNow + 2s, .job_id = models::JobId{7301}});
        EXPECT_FALSE(side.recorder->close());
    }
    EXPECT_EQ(count(dir.path(), "SELECT completed FROM label_requests"), 1);

    LabelSide side(dir.path());
    side.recorder->start([](JobsAnswer answer) { answer(core::fail("Connection refused")); });
    EXPECT_TRUE(eventually([&] { return side.recorder->unprinted_labels().printer_unanswered; }));
    // An earlier copy ends meanwhile and the notice is made again: the doubt is still there.
    side.recorder->copy_ended(
        {.time = kNow + 3s, .job_id = models::JobId{7301}, .end = models::JobEnd::Aborted});
    EXPECT_TRUE(eventually([&] { return side.recorder->waiting() == 0; }));
    EXPECT_TRUE(side.recorder->unprinted_labels().printer_unanswered);
    side.recorder->dismiss_unprinted_labels();
    EXPECT_TRUE(eventually([&] { return side.recorder->unprinted_labels().copies == 0; }));
    EXPECT_FALSE(side.recorder->unprinted_labels().printer_unanswered);
    EXPECT_FALSE(side.recorder->close());
}

// A journal that cannot take anything by the close names what it loses, in one line.
TEST(JournalLabelFaults, TheCloseNamesWhatItCouldNotWrite) {
    TempDir dir;
    {
        SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA user_version = 9");  // a newer program's: never written
    }
    LabelSide side(dir.path());
    side.recorder->start();
    side.assembly(kSerial);
    LogCapture logs;
    EXPECT_FALSE(side.recorder->close());
    EXPECT_EQ(logs->count_containing("Closing with records not written to the journal: 1 label "
                                     "request: R07A000000001 (2 copies); 1 scan or pairing"),
              1u)
        << logs->lines().size();
}

// A kill while copies were on their way leaves jobs the print server took but the journal never
// heard of. Each such job counts for the oldest request still owed a copy that was asked for
// before it; jobs on record already, older than every owed request or of the new run do not.
TEST(JournalLabelFaults, JobsThePrintServerTookBeforeAKillAreOnRecordNotOwed) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::vector<models::TakenJob> jobs;
        // Copies still owed by the first and the second request afterwards.
        std::uint32_t first_owed;
        std::uint32_t second_owed;
    };
    const auto at = [](int s) { return kNow + seconds(s); };
    const Case cases[] = {
        {"nothing taken", {}, 2, 1},
        {"one copy of the first", {{.job_id = models::JobId{40}, .created = at(1)}}, 1, 1},
        {"the first whole, then the second",
         {{.job_id = models::JobId{40}, .created = at(1)},
          {.job_id = models::JobId{41}, .created = at(2)},
          {.job_id = models::JobId{43}, .created = at(32)}},
         0,
         0},
        {"a job before both", {{.job_id = models::JobId{39}, .created = at(-60)}}, 2, 1},
        {"a job already on record", {{.job_id = models::JobId{42}, .created = at(31)}}, 2, 1},
        {"a job of the new run", {{.job_id = models::JobId{50}, .created = at(3600)}}, 2, 1},
        {"more jobs than owed",
         {{.job_id = models::JobId{40}, .created = at(31)},
          {.job_id = models::JobId{41}, .created = at(32)},
          {.job_id = models::JobId{43}, .created = at(33)},
          {.job_id = models::JobId{44}, .created = at(34)}},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The earlier run began before its requests; the new one an hour after them.
        const auto clock_at = [&](int s) {
            return JournalOptions{.clock = [t = at(s)] { return t; }};
        };
        {
            auto journal = Journal::open(dir.path(), clock_at(-7200));
            ASSERT_TRUE(journal);
            const Entry earlier[] = {
                models::LabelRequestRecord{.time = at(-3600),
                                           .key = models::LabelKey{9},
                                           .product_serial = "R07A000000009",
                                           .copies = 1},
                models::CopyRecord{
                    .time = at(-3600), .request = models::LabelKey{9}, .job_id = models::JobId{7}},
                models::LabelRequestRecord{.time = kNow,
                                           .key = models::LabelKey{1},
                                           .product_serial = "R07A000000001",
                                           .copies = 2},
                models::LabelRequestRecord{.time = at(30),
                                           .key = models::LabelKey{2},
                                           .product_serial = "R07A000000002",
                                           .copies = 2},
                models::CopyRecord{
                    .time = at(31), .request = models::LabelKey{2}, .job_id = models::JobId{42}}};
            ASSERT_TRUE((*journal)->write(earlier));
        }
        auto journal = Journal::open(dir.path(), clock_at(3600));
        ASSERT_TRUE(journal);
        auto adopted = (*journal)->adopt_taken_jobs(c.jobs, at(3600));
        ASSERT_TRUE(adopted) << adopted.error().full();
        auto owed = (*journal)->unfinished();
        ASSERT_TRUE(owed);
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        for (const UnfinishedRequest& r : *owed) {
            (r.product_serial == "R07A000000001" ? first : second) = r.missing;
        }
        EXPECT_EQ(first, c.first_owed);
        EXPECT_EQ(second, c.second_owed);
        EXPECT_EQ(count(dir.path(), "SELECT COUNT(*) FROM copies WHERE job_id IS NOT NULL"),
                  static_cast<int>(2 + adopted->size()));
        EXPECT_EQ(adopted->size(), 3 - c.first_owed - c.second_owed);
    }
}

// The notice waits for the print server's answer; one that cannot be had leaves every copy
// owed, and the notice says why it may offer labels that were printed.
TEST(JournalLabelFaults, TheOwedLabelsAreOfferedOnceThePrintServerHasAnswered) {
    struct Case {
        const char* name;
        core::Result<std::vector<models::TakenJob>> answer;
        models::UnprintedLabels notice;
    };
    const Case cases[] = {
        {"one copy taken",
         std::vector<models::TakenJob>{
             {.job_id = models::JobId{40}, .created = kNow + std::chrono::seconds(1)}},
         {.copies = 1, .product_serials = {kSerial}}},
        {"no answer",
         core::fail("Asking the print server for earlier jobs", core::Error("Connection refused")),
         {.copies = 2, .product_serials = {kSerial}, .printer_unanswered = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        owed_from_an_earlier_run(dir.path(), 2);
        LabelSide side(dir.path(), {.clock = [] { return kNow + std::chrono::hours(1); }});
        std::mutex mutex;
        std::optional<JobsAnswer> pending;
        side.recorder->start([&](JobsAnswer answer) {
            std::lock_guard lock(mutex);
            pending = std::move(answer);
        });
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return pending.has_value();
        }));
        EXPECT_EQ(side.recorder->unprinted_labels(), models::UnprintedLabels{})
            << "not offered yet";
        JobsAnswer answer;
        {
            std::lock_guard lock(mutex);
            answer = std::move(*pending);
        }
        answer(c.answer);
        EXPECT_TRUE(eventually([&] { return side.recorder->unprinted_labels() == c.notice; }))
            << side.recorder->unprinted_labels().copies;
        EXPECT_FALSE(side.recorder->close());
    }
}

// A copy still at the printer when the station closed, whose job the printer aborted before
// the next start: the start hands it to the job watch, and once its end is on record the notice
// offers that label (and only it).
TEST(JournalLabelFaults, ACopyAbortedAtThePrinterAfterTheCloseIsOwedAtTheNextStart) {
    TempDir dir;
    {
        LabelSide side(dir.path());
        const models::LabelKey key = side.assembly(kSerial);
        side.copy(key, 7301);
        side.copy(key, 7302);
        side.recorder->copy_ended({.time = kNow, .request = key, .job_id = models::JobId{7301}});
        EXPECT_FALSE(side.recorder->close());
    }
    LabelSide side(dir.path());
    std::mutex mutex;
    std::vector<models::JobId> followed;
    side.recorder->start({}, [&](std::vector<models::JobId> jobs) {
        std::lock_guard lock(mutex);
        followed = std::move(jobs);
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !followed.empty();
    }));
    EXPECT_EQ(followed, pellion::testing::job_ids({7302})) << "the printed one is not asked about";
    EXPECT_EQ(side.recorder->unprinted_labels(), models::UnprintedLabels{}) << "accepted, not owed";
    // What the job watch reports of it.
    side.recorder->copy_ended({.time = kNow,
                               .request = models::LabelKey{0},
                               .job_id = models::JobId{7302},
                               .end = models::JobEnd::Aborted,
                               .reasons = "job-aborted-by-system"});
    EXPECT_TRUE(eventually([&] {
        return side.recorder->unprinted_labels() ==
               models::UnprintedLabels{.copies = 1, .product_serials = {kSerial}};
    })) << side.recorder->unprinted_labels().copies;
    EXPECT_FALSE(side.recorder->close());
    EXPECT_EQ(count(dir.path(),
                    "SELECT COUNT(*) FROM copies WHERE job_id = 7302 AND job_state = 'aborted' "
                    "AND job_reasons = 'job-aborted-by-system'"),
              1);
}

}  // namespace

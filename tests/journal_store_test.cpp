// The journal file itself: what a start finds of earlier runs, recovery and dismissal, the
// schema's version, a corrupt file and retention. Real SQLite files in temporary folders.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "support/ids.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::journal;
using namespace pellion::testing;
using namespace std::chrono_literals;

namespace {

// Drives the journal through real SQLite files and checks what it leaves on disk. Small builders
// make the records, open_journal and write_one put them in, and the end of a scope around a
// Journal stands for the end of a run, so the next open plays the following start. What the
// journal reports is then compared with rows read over a separate read-only connection. The
// builders stamp their records with this one instant unless a test passes another, which lets the
// retention test count ages back from a fixed point.
const auto kNow = std::chrono::system_clock::now();

// Each request asked for gets the next key, as the label desk gives them.
models::LabelKey last_key{};

models::LabelRequestRecord request(std::string serial, std::uint32_t copies,
                                   models::LabelPurpose purpose = models::LabelPurpose::Assembly) {
    return {.time = kNow,
            .key = models::LabelKey{++last_key.value},
            .purpose = purpose,
            .product_serial = std::move(serial),
            .copies = copies};
}
models::CopyRecord accepted(models::LabelKey id, int job) {
    return {.time = kNow, .request = id, .product_serial = "", .job_id = models::JobId{job}};
}
models::CopyRecord failed(models::LabelKey id) {
    return {.time = kNow, .request = id, .product_serial = "", .error = "Printing barcode: gone"};
}
models::PairingRecord reported(std::string serial,
                               std::chrono::system_clock::time_point at = kNow) {
    return {.time = at,
            .selected = models::ProductId::ring(7),
            .product_serial = std::move(serial),
            .board = "12A34B56789",
            .battery = "JA12B34567"};
}

// A failed open is recorded with ADD_FAILURE, since the ASSERT macros need a function that returns
// void. The caller then gets null, which is why some tests assert on the result before going on.
std::unique_ptr<Journal> open_journal(const std::filesystem::path& dir, JournalOptions o = {}) {
    auto journal = Journal::open(dir, std::move(o));
    if (!journal) ADD_FAILURE() << journal.error().full();
    return journal ? std::move(*journal) : nullptr;
}

// The journal names a label request by its row, never by the key this run gave it.
static_assert(std::is_same_v<decltype(UnfinishedRequest::id), models::RequestId>);
static_assert(std::is_same_v<decltype(AdoptedJob::request), models::RequestId>);
static_assert(std::is_same_v<decltype(std::declval<Journal&>().write({})),
                             core::Result<std::vector<models::RequestId>>>);

models::RequestId write_one(Journal& journal, Entry entry) {
    auto ids = journal.write(std::span<const Entry>(&entry, 1));
    EXPECT_TRUE(ids) << ids.error().full();
    return ids && !ids->empty() ? ids->front() : models::RequestId{};
}

TEST(JournalStore, MakesThePrivateStateFolderWithAWalJournal) {
    TempDir root;
    // Two levels that do not exist yet, so the open has to create the parent as well.
    const auto dir = root.path() / "state" / "pellion";
    auto journal = open_journal(dir);
    ASSERT_TRUE(journal);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: all for the owner, nothing for
    // group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    // WAL mode is stored in the database file itself, so this second connection sees what the
    // journal set.
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), kSchemaVersion);
}

// Only copies neither accepted nor failed in an earlier run are owed: a request whose copy
// failed was dropped by the printer, and the screen said so at the time.
TEST(JournalStore, AStartFindsTheCopiesEarlierRunsLeftUnprinted) {
    TempDir dir;
    models::RequestId half{};
    models::RequestId none{};
    {
        auto journal = open_journal(dir.path());
        const Entry first[] = {reported("R07A000000001"), request("R07A000000001", 2)};
        half = journal->write(first)->front();
        write_one(*journal, accepted(last_key, 7301));
        none = write_one(*journal, request("R07A000000002", 2));
        write_one(*journal, request("R07A000000003", 2));
        write_one(*journal, accepted(last_key, 7302));
        write_one(*journal, accepted(last_key, 7303));
        write_one(*journal, request("R07A000000004", 2));
        write_one(*journal, failed(last_key));
        EXPECT_TRUE(journal->unfinished()->empty()) << "this run's own work is not owed yet";
    }
    auto journal = open_journal(dir.path());
    EXPECT_EQ(*journal->unfinished(), (std::vector<UnfinishedRequest>{
                                          {half, "R07A000000001", 1},
                                          {none, "R07A000000002", 2},
                                      }));
}

// Copies an earlier run left at the printer are asked about once at the next start: a job
// that completed is printed, one aborted or canceled meanwhile is owed again (the notice offers
// it), one the print server forgot stays accepted; this run's abort ends its request, as a
// failed copy does, and the screen said so.
TEST(JournalStore, EarlierCopiesStillAtThePrinterEndAsThePrintServerSays) {
    TempDir dir;
    models::RequestId aborted{};
    {
        auto journal = open_journal(dir.path());
        write_one(*journal, request("R07A000000001", 2));
        write_one(*journal, accepted(last_key, 7301));
        write_one(*journal, accepted(last_key, 7302));
        aborted = write_one(*journal, request("R07A000000002", 2));
        write_one(*journal, accepted(last_key, 7303));
        write_one(*journal, accepted(last_key, 7304));
        write_one(*journal, request("R07A000000003", 1));
        write_one(*journal, accepted(last_key, 7305));
        // This run's own end of a job: the request is not owed for it.
        write_one(*journal, models::CopyEndRecord{.time = kNow,
                                                  .request = last_key,
                                                  .job_id = models::JobId{7305},
                                                  .end = models::JobEnd::Aborted,
                                                  .reasons = "job-canceled-by-user"});
        EXPECT_EQ(*journal->waiting_jobs(), std::vector<models::JobId>{})
            << "this run follows its own";
    }
    auto journal = open_journal(dir.path());
    EXPECT_EQ(*journal->waiting_jobs(), pellion::testing::job_ids({7301, 7302, 7303, 7304}));
    EXPECT_TRUE(journal->unfinished()->empty()) << "all of them were accepted";
    for (const auto& [job, end] :
         std::vector<std::pair<int, models::JobEnd>>{{7301, models::JobEnd::Completed},
                                                     {7302, models::JobEnd::Unknown},
                                                     {7303, models::JobEnd::Completed},
                                                     {7304, models::JobEnd::Aborted}})
        write_one(*journal,
                  models::CopyEndRecord{.time = kNow, .job_id = models::JobId{job}, .end = end});
    EXPECT_EQ(*journal->waiting_jobs(), std::vector<models::JobId>{});
    EXPECT_EQ(*journal->unfinished(),
              (std::vector<UnfinishedRequest>{{aborted, "R07A000000002", 1}}));
    // An end heard twice changes nothing the second time.
    write_one(*journal,
              models::CopyEndRecord{
                  .time = kNow, .job_id = models::JobId{7304}, .end = models::JobEnd::Aborted});
    EXPECT_EQ(journal->unfinished()->front().missing, 1u);
}

// A recovery's request settles its original in the same commit: the labels are owed by one of
// them only, whatever the close or a kill leaves.
TEST(JournalStore, RecoveryRecordsTheMissingCopiesAndSettlesTheOriginals) {
    TempDir dir;
    models::RequestId original{};
    {
        auto journal = open_journal(dir.path());
        const Entry first[] = {reported("R07A000000001"), request("R07A000000001", 2)};
        original = journal->write(first)->front();
        write_one(*journal, accepted(last_key, 1));
    }
    models::RequestId recovery{};
    {
        auto journal = open_journal(dir.path());
        auto owed = journal->unfinished();
        ASSERT_TRUE(owed) << owed.error().full();
        ASSERT_EQ(owed->size(), 1u);
        EXPECT_EQ(owed->front().missing, 1u);
        models::LabelRequestRecord again =
            request("R07A000000001", 1, models::LabelPurpose::Recovery);
        again.of = models::RecoveryOf{original};
        recovery = write_one(*journal, again);
        EXPECT_NE(recovery, original);
        EXPECT_TRUE(journal->unfinished()->empty());
        write_one(*journal, accepted(last_key, 2));
    }
    auto journal = open_journal(dir.path());
    EXPECT_TRUE(journal->unfinished()->empty());
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    SQLite::Statement row(db,
                          "SELECT purpose, recovers, copies, assembly_id, accepted FROM "
                          "label_requests WHERE id = ?");
    row.bind(1, recovery.value);
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), "recovery");
    EXPECT_EQ(models::RequestId{row.getColumn(1).getInt64()}, original);
    EXPECT_EQ(row.getColumn(2).getInt(), 1);
    EXPECT_EQ(row.getColumn(3).getInt(), 1) << "belongs to the original's assembly";
    EXPECT_EQ(row.getColumn(4).getInt(), 1);
    EXPECT_EQ(
        db.execAndGet(fmt::format("SELECT settled FROM label_requests WHERE id = {}", original))
            .getString(),
        "recovered");
    // The event names both requests by their bare numbers.
    const auto run =
        db.execAndGet(fmt::format("SELECT run_id FROM label_requests WHERE id = {}", recovery))
            .getInt64();
    EXPECT_EQ(db.execAndGet("SELECT body FROM events WHERE kind = 'label_requested' ORDER BY "
                            "seq DESC LIMIT 1")
                  .getString(),
              fmt::format(R"({{"assembly":1,"copies":1,"product_serial":"R07A000000001",)"
                          R"("purpose":"recovery","recovers":{},"request":{},"run":{}}})",
                          original, recovery, run));
}

TEST(JournalStore, DismissalIsRecordedAndPrintsNothing) {
    TempDir dir;
    {
        auto journal = open_journal(dir.path());
        write_one(*journal, request("R07A000000001", 2));
    }
    {
        auto journal = open_journal(dir.path());
        auto settled = journal->dismiss_unfinished();
        ASSERT_TRUE(settled);
        ASSERT_EQ(settled->size(), 1u);
    }
    auto journal = open_journal(dir.path());
    EXPECT_TRUE(journal->unfinished()->empty());
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM label_requests").getInt(), 1);
    EXPECT_EQ(db.execAndGet("SELECT settled FROM label_requests").getString(), "dismissed");
    EXPECT_EQ(db.execAndGet("SELECT body FROM events WHERE kind = 'labels_dismissed'").getString(),
              R"({"requests":[{"copies":2,"request":1}],"run":2})");
}

// The Home tab's reprint belongs to the assembly of the labels on screen (by their key), the
// assembly's own labels to a reported assembly: never to a later wrong-product row with the
// same product serial.
TEST(JournalStore, LabelsBelongToTheirOwnAssemblyNotALaterRowWithTheSameSerial) {
    TempDir dir;
    auto journal = open_journal(dir.path());
    const models::LabelRequestRecord own = request("R07A000000001", 2);
    const Entry first[] = {reported("R07A000000001"), own};
    journal->write(first);
    models::PairingRecord wrong = reported("R07A000000001");
    wrong.outcome = models::PairingOutcome::WrongProduct;
    write_one(*journal, wrong);
    models::LabelRequestRecord reprint = request("R07A000000001", 1, models::LabelPurpose::Reprint);
    reprint.of = models::ReprintOfLabels{own.key};
    write_one(*journal, reprint);
    write_one(*journal, request("R07A000000001", 1, models::LabelPurpose::Reprint));
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM label_requests WHERE assembly_id = 1").getInt(),
              3)
        << "the labels, the Home reprint and the reprint by serial: all of the reported row";
}

TEST(JournalStore, AReprintBelongsToTheLatestAssemblyOfItsSerial) {
    TempDir dir;
    auto journal = open_journal(dir.path());
    write_one(*journal, reported("R07A000000001"));
    write_one(*journal, reported("R07A000000002"));
    write_one(*journal, request("R07A000000001", 1, models::LabelPurpose::Reprint));
    write_one(*journal, request("R09A000000009", 1, models::LabelPurpose::Reprint));
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    SQLite::Statement rows(db, "SELECT assembly_id FROM label_requests ORDER BY id");
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getInt(), 1);
    ASSERT_TRUE(rows.executeStep());
    EXPECT_TRUE(rows.getColumn(0).isNull()) << "no assembly of that serial on record";
}

// Builds the file with plain SQLite, closes it and lets the journal meet a version above its own.
TEST(JournalStore, ANewerSchemaIsRefusedAndLeftAlone) {
    TempDir dir;
    {
        SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE future(x); PRAGMA user_version = 99");
    }
    // Calls Journal::open directly, because open_journal would count the expected refusal as a
    // test failure.
    auto journal = Journal::open(dir.path());
    ASSERT_FALSE(journal);
    EXPECT_NE(journal.error().one_line().find("schema version 99 is newer"), std::string::npos)
        << journal.error().one_line();
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 99);
    // A missing runs table shows that the refusal came before any of the journal's own tables were
    // created.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'runs'").getInt(), 0);
}

TEST(JournalStore, AnOlderEmptyFileIsMigratedForward) {
    TempDir dir;
    {
        SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE notes(x)");  // version 0, as a file made by hand would be
    }
    auto journal = open_journal(dir.path());
    ASSERT_TRUE(journal);
    EXPECT_TRUE(write_one(*journal, request("R07A000000001", 2)));
}

TEST(JournalStore, ACorruptFileIsKeptAsideAndAFreshOneStarted) {
    TempDir dir;
    {
        auto journal = open_journal(dir.path());
        for (int i = 0; i < 200; ++i) write_one(*journal, reported(fmt::format("R07A{:09}", i)));
    }
    {
        // Scribble over the second page onwards: the header stays, the tree does not.
        SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    {
        std::fstream file(dir / kJournalFileName, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        const std::string junk(8192, '\x5a');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    LogCapture logs;
    auto journal = open_journal(dir.path());
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->open_report().corrupt_kept);
    const auto kept = *journal->open_report().corrupt_kept;
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_TRUE(kept.filename().string().starts_with("journal.sqlite3.corrupt-"));
    EXPECT_EQ(logs->count_containing("failed its check"), 1u);
    EXPECT_EQ(logs->count_containing("ERROR|pellion::journal|"), 1u);
    EXPECT_TRUE(write_one(*journal, request("R07A000000001", 2)));
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM assemblies").getInt(), 0);
}

TEST(JournalStore, RetentionRemovesOnlyWhatIsPastItInShortBatches) {
    TempDir dir;
    const auto old = kNow - std::chrono::days(401);
    const auto recent = kNow - std::chrono::days(399);
    const auto fill = [&](const std::filesystem::path& where) {
        auto journal = open_journal(where);
        std::vector<Entry> batch;
        for (int i = 0; i < 5000; ++i) {
            batch.push_back(reported(fmt::format("R07A{:09}", i), i % 2 ? old : recent));
            batch.push_back(
                models::BoardScanRecord{.time = i % 2 ? old : recent, .board = "12A34B56789"});
        }
        ASSERT_TRUE(journal->write(batch));
    };
    fill(dir.path());
    auto journal = open_journal(dir.path());
    const OpenReport& report = journal->open_report();
    // The rows past retention and their events.
    EXPECT_EQ(report.removed, 10000u);
    // In several short transactions, not one that holds the write lock throughout; how long
    // each takes is the benchmark's to measure.
    EXPECT_GT(report.retention_batches, 1u);
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM assemblies").getInt(), 2500);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM scans").getInt(), 2500);
    EXPECT_EQ(db.execAndGet(fmt::format("SELECT COUNT(*) FROM assemblies WHERE at < {}",
                                        to_millis(kNow - kRetention)))
                  .getInt(),
              0);

    // With a plant record, an old event the plant's database has not acknowledged stays.
    TempDir shipping;
    fill(shipping.path());
    std::int64_t upto = 0;
    {
        auto first = open_journal(shipping.path(), {.retention = std::chrono::days(100'000)});
        SQLite::Database events(shipping / kJournalFileName, SQLite::OPEN_READONLY);
        upto = events.execAndGet("SELECT MAX(seq) / 2 FROM events").getInt64();
        const Entry mark[] = {ShippedMark{first->journal_id(), upto}};
        ASSERT_TRUE(first->write(mark));
    }
    const std::string past = fmt::format("at < {}", to_millis(kNow - kRetention));
    const auto old_after = [&] {
        SQLite::Database events(shipping / kJournalFileName, SQLite::OPEN_READONLY);
        return events
            .execAndGet(
                fmt::format("SELECT COUNT(*) FROM events WHERE {} AND seq > {}", past, upto))
            .getInt();
    };
    const int unacknowledged = old_after();
    ASSERT_GT(unacknowledged, 0);
    auto kept = open_journal(shipping.path(), {.keep_unshipped = true});
    SQLite::Database events(shipping / kJournalFileName, SQLite::OPEN_READONLY);
    EXPECT_EQ(events
                  .execAndGet(
                      fmt::format("SELECT COUNT(*) FROM events WHERE {} AND seq <= {}", past, upto))
                  .getInt(),
              0);
    EXPECT_EQ(old_after(), unacknowledged) << "the old events not acknowledged stay";
}

}  // namespace

// The History tab's read side against real journal files: the list newest first with its
// report and label outcomes, the counts at the shift's edges, the search by any part of any
// serial, the pages, the index an older file is given, and the reader thread.

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "journal/journal_history.hpp"
#include "station/ui_context.hpp"
#include "support/polling.hpp"
#include "support/schema_three.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::journal;
using namespace pellion::testing;
using namespace std::chrono_literals;

namespace {

// Central European time, with its summer time: the shifts are local hours.
class LocalZone {
  public:
    // A POSIX rule rather than a zone name, so no time zone database is needed. Its sign is
    // reversed: CET-1 is one hour ahead of UTC. Summer time runs from the last Sunday of March to
    // the last Sunday of October. tzset() makes the C library take up the change, which holds for
    // the whole process.
    LocalZone() {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    ~LocalZone() {
        unsetenv("TZ");
        tzset();
    }
};

models::RecordTime local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

models::PairingRecord pairing(std::string serial, models::RecordTime at,
                              models::PairingOutcome outcome = models::PairingOutcome::Reported,
                              models::ProductId product = models::ProductId::ring(7)) {
    return {.time = at,
            .selected = product,
            .product_serial = std::move(serial),
            .board = "12A34B56789",
            .battery = "JA12B34567",
            .outcome = outcome,
            .http_status = outcome == models::PairingOutcome::Refused ? 409 : 0,
            .error = outcome == models::PairingOutcome::Reported ? "" : "went wrong"};
}

// Each request gets the next key, as the label desk gives them; its copies name it.
models::LabelKey last_key{};

models::LabelRequestRecord labels(std::string serial, models::RecordTime at,
                                  std::uint32_t copies = 2,
                                  models::LabelPurpose purpose = models::LabelPurpose::Assembly,
                                  models::AssemblyId assembly = {}) {
    return {.time = at,
            .key = models::LabelKey{++last_key.value},
            .purpose = purpose,
            .product_serial = std::move(serial),
            .copies = copies,
            .of = assembly ? models::LabelRef(models::ReprintOfAssembly{{{}, assembly}})
                           : models::LabelRef()};
}

models::CopyRecord copy(models::LabelKey request, bool accepted, models::RecordTime at = {}) {
    return {.time = at,
            .request = request,
            .job_id = accepted ? std::optional(models::JobId{7}) : std::nullopt,
            .error = accepted ? "" : "Printing barcode: gone"};
}

// The printer finished the copy's job.
models::CopyEndRecord done(models::LabelKey request,
                           models::JobEnd end = models::JobEnd::Completed) {
    return {.request = request, .job_id = models::JobId{7}, .end = end};
}

class JournalHistory : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can use `journal`
    // without checking it.
    void SetUp() override {
        auto opened = Journal::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().full();
        journal = std::move(*opened);
    }

    // Writes `entries` in one commit; the label requests' keys.
    std::vector<models::LabelKey> write(std::vector<Entry> entries) {
        auto ids = journal->write(entries);
        EXPECT_TRUE(ids) << ids.error().full();
        std::vector<models::LabelKey> keys;
        for (const Entry& entry : entries)
            if (const auto* r = std::get_if<models::LabelRequestRecord>(&entry))
                keys.push_back(r->key);
        return keys;
    }

    // A reported assembly with its two labels, `accepted` of them printed (and finished at the
    // printer).
    void assembled(const std::string& serial, models::RecordTime at, int accepted = 2,
                   models::ProductId product = models::ProductId::ring(7)) {
        const auto ids = write(
            {pairing(serial, at, models::PairingOutcome::Reported, product), labels(serial, at)});
        std::vector<Entry> copies;
        for (int i = 0; i < accepted; ++i) {
            copies.push_back(copy(ids.at(0), true));
            copies.push_back(done(ids.at(0)));
        }
        if (!copies.empty()) write(copies);
    }

    // Opened on first use, not in SetUp(), so a test can first close, alter and reopen the
    // journal. The one reader then serves the rest of the test.
    HistoryReader& reader() {
        if (!reader_) {
            auto opened = HistoryReader::open(dir.path());
            EXPECT_TRUE(opened) << opened.error().full();
            if (opened) reader_ = std::move(*opened);
        }
        return *reader_;
    }

    models::HistoryResult run(models::HistoryRequest request) {
        auto result = reader().run(request);
        EXPECT_TRUE(result) << result.error().full();
        return result ? *result : models::HistoryResult{};
    }

    std::vector<std::string> serials(const std::string& filter) {
        std::vector<std::string> found;
        for (const models::HistoryRow& row : run({.filter = filter}).rows)
            found.push_back(row.product_serial);
        return found;
    }

    // Declared first, so the zone is set before SetUp() and lasts until the other members are
    // gone.
    LocalZone zone;
    TempDir dir;
    // Declared after dir, so the journal is closed before the folder is destroyed; the same goes
    // for reader_.
    std::unique_ptr<Journal> journal;

  private:
    std::unique_ptr<HistoryReader> reader_;
};

TEST_F(JournalHistory, ListsAssembliesNewestFirstWithTheirReportAndLabels) {
    const auto at = local(2026, 5, 4, 9, 0, 0);
    assembled("R07A000000001", at);
    assembled("R07A000000002", at + 1min, 1);
    const auto failed = write({pairing("R07A000000003", at + 2min), labels("R07A000000003", at)});
    write({copy(failed.at(0), true), copy(failed.at(0), false)});
    assembled("R07A000000004", at + 3min, 0);
    // Reprinted twice from the History tab's row of the first one, after a second pairing of
    // the same serial that was not delivered: the reprints go to the row they were asked on.
    write({pairing("R07A000000001", at + 4min, models::PairingOutcome::NotDelivered)});
    for (int i = 0; i < 2; ++i) {
        const auto reprint = write({labels("R07A000000001", at + 5min, 1,
                                           models::LabelPurpose::Reprint, models::AssemblyId{1})});
        write({copy(reprint.at(0), true)});
    }
    write({pairing("R08A000000005", at + 6min, models::PairingOutcome::WrongProduct)});
    write({pairing("R07A000000006", at + 7min, models::PairingOutcome::Refused)});
    // Both taken by the print server: one still at the printer, the other aborted there.
    const auto held = write({pairing("R07A000000007", at + 8min), labels("R07A000000007", at)});
    write({copy(held.at(0), true), copy(held.at(0), true)});
    const auto aborted = write({pairing("R07A000000008", at + 9min), labels("R07A000000008", at)});
    write({copy(aborted.at(0), true), copy(aborted.at(0), true), done(aborted.at(0)),
           done(aborted.at(0), models::JobEnd::Aborted)});

    const struct {
        std::string serial, report, labels;
        bool problem;
    } want[] = {
        {"R07A000000008", "reported", "1/2 failed", true},
        {"R07A000000007", "reported", "2 waiting", true},
        {"R07A000000006", "refused (409)", "", true},
        {"R08A000000005", "wrong product", "", true},
        {"R07A000000001", "not delivered", "", true},
        {"R07A000000004", "reported", "not printed", true},
        {"R07A000000003", "reported", "1/2 failed", true},
        // Its second label was never answered, and that was long ago.
        {"R07A000000002", "reported", "1/2 printed", true},
        {"R07A000000001", "reported", "2/2 printed +2", false},
    };
    const models::HistoryResult result = run({});
    ASSERT_EQ(result.rows.size(), std::size(want));
    EXPECT_FALSE(result.total) << "the list is not counted";
    EXPECT_FALSE(result.more);
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const models::HistoryRow& row = result.rows[i];
        SCOPED_TRACE(want[i].serial);
        EXPECT_EQ(row.product_serial, want[i].serial);
        EXPECT_EQ(models::report_text(row), want[i].report);
        EXPECT_EQ(models::labels_text(row, at + 1h), want[i].labels);
        EXPECT_EQ(models::has_problem(row, at + 1h), want[i].problem);
        if (i > 0) {
            EXPECT_GT(result.rows[i - 1].id, row.id);
        }
    }
    EXPECT_EQ(result.rows.back().board, "12A34B56789");
    EXPECT_EQ(result.rows.back().battery, std::optional<std::string>("JA12B34567"));
    EXPECT_EQ(models::product_name(result.rows.back().product), "Ring 7");
}

// The shift is 06:00–14:00: a second before it belongs to the night shift, which began at
// 22:00 the day before.
TEST_F(JournalHistory, CountsTheShiftAndTheDayUpToTheirEdges) {
    assembled("R07A000000001", local(2026, 5, 3, 21, 59, 59));
    assembled("R07A000000002", local(2026, 5, 3, 22, 0, 0));
    assembled("R07A000000003", local(2026, 5, 4, 5, 59, 59));
    assembled("R07A000000004", local(2026, 5, 4, 6, 0, 0), 1);
    assembled("K02A000000005", local(2026, 5, 4, 6, 30, 0), 2, models::ProductId::k(1));
    write({pairing("R09A000000006", local(2026, 5, 4, 7, 0, 0),
                   models::PairingOutcome::WrongProduct)});
    write({pairing("R07A000000007", local(2026, 5, 4, 8, 0, 0),
                   models::PairingOutcome::NotDelivered)});
    assembled("R07A000000008", local(2026, 5, 4, 13, 59, 59));
    assembled("R07A000000009", local(2026, 5, 4, 14, 0, 0));

    const models::HistoryResult night = run({.counts = true, .now = local(2026, 5, 4, 5, 59, 59)});
    EXPECT_EQ(night.shift_range,
              (models::TimeRange{local(2026, 5, 3, 22, 0, 0), local(2026, 5, 4, 6, 0, 0)}));
    ASSERT_TRUE(night.shift);
    EXPECT_EQ(*night.shift, (models::HistoryCounts{.products = {{"R07", 2}}}));

    const models::HistoryResult morning = run({.counts = true, .now = local(2026, 5, 4, 6, 0, 0)});
    EXPECT_EQ(morning.shift_range,
              (models::TimeRange{local(2026, 5, 4, 6, 0, 0), local(2026, 5, 4, 14, 0, 0)}));
    ASSERT_TRUE(morning.shift && morning.today);
    // The second label of 06:00:00 is on its way when the shift is counted at 06:00:00, and
    // late (not printed) when it is counted at 13:59:59.
    EXPECT_EQ(*morning.shift, (models::HistoryCounts{.products = {{"R07", 3}, {"K02", 1}},
                                                     .wrong_products = 1,
                                                     .reports_not_delivered = 1,
                                                     .labels_not_printed = 0}));
    const models::HistoryResult late = run({.counts = true, .now = local(2026, 5, 4, 13, 59, 59)});
    ASSERT_TRUE(late.shift);
    EXPECT_EQ(models::counts_text(*late.shift),
              "Ring 7: 3 \u00b7 K model 1: 1 \u00b7 wrong products: 1 \u00b7 reports not "
              "delivered: 1 \u00b7 labels not printed: 1");
    // The local day: from 05:59:59 to 14:00:00, the evening before left out.
    EXPECT_EQ(*morning.today, (models::HistoryCounts{.products = {{"R07", 5}, {"K02", 1}},
                                                     .wrong_products = 1,
                                                     .reports_not_delivered = 1,
                                                     .labels_not_printed = 0}));
}

// Copies on their way in their first seconds are neither red nor counted; a copy that failed
// is at once, one on its way for more than ten minutes is then. The row's red and the shift's
// count are the same rule.
TEST_F(JournalHistory, AFreshAssemblysLabelsAreNotCountedAsNotPrinted) {
    const auto now = local(2026, 5, 4, 9, 30, 0);
    // Asked for a second ago, both taken by the print server, the printer not done yet.
    const auto fresh =
        write({pairing("R07A000000001", now - 1s), labels("R07A000000001", now - 1s)});
    write({copy(fresh.at(0), true, now - 1s), copy(fresh.at(0), true, now - 1s)});
    // Asked for a second ago, the print server not answered yet.
    write({pairing("R07A000000002", now - 1s), labels("R07A000000002", now - 1s)});
    // Taken eleven minutes ago and still at the printer.
    const auto late =
        write({pairing("R07A000000003", now - 11min), labels("R07A000000003", now - 11min)});
    write({copy(late.at(0), true, now - 11min), copy(late.at(0), true, now - 11min)});
    // Refused by the print server a second ago.
    const auto failed =
        write({pairing("R07A000000004", now - 1s), labels("R07A000000004", now - 1s)});
    write({copy(failed.at(0), false, now - 1s), copy(failed.at(0), true, now - 1s)});
    // Taken a second ago, and the printer says it is out of labels.
    const auto empty =
        write({pairing("R07A000000005", now - 1s), labels("R07A000000005", now - 1s)});
    write({copy(empty.at(0), true, now - 1s),
           models::CopyWaitingRecord{.time = now - 1s,
                                     .request = empty.at(0),
                                     .job_id = models::JobId{7},
                                     .reason = "printer out of labels"}});
    // Its answer lost a second ago: the print server is being asked.
    const auto lost =
        write({pairing("R07A000000006", now - 1s), labels("R07A000000006", now - 1s)});
    models::CopyRecord unanswered = copy(lost.at(0), false, now - 1s);
    unanswered.maybe_taken = true;
    write({unanswered});

    const models::HistoryResult result = run({.counts = true, .now = now});
    ASSERT_EQ(result.rows.size(), 6u);
    const struct {
        const char* serial;
        const char* labels;
        bool red;
    } want[] = {
        {"R07A000000006", "checking", false},  {"R07A000000005", "2 waiting", true},
        {"R07A000000004", "1/2 failed", true}, {"R07A000000003", "2 waiting", true},
        {"R07A000000002", "2 waiting", false}, {"R07A000000001", "2 waiting", false},
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].serial);
        EXPECT_EQ(result.rows[i].product_serial, want[i].serial);
        EXPECT_EQ(models::labels_text(result.rows[i], now), want[i].labels);
        EXPECT_EQ(models::has_problem(result.rows[i], now), want[i].red);
    }
    ASSERT_TRUE(result.shift && result.today);
    EXPECT_EQ(result.shift->labels_not_printed, 3u);
    EXPECT_EQ(result.today->labels_not_printed, 3u);
    // Ten minutes on, the fresh ones are late too.
    const models::HistoryResult later = run({.counts = true, .now = now + 10min + 1s});
    ASSERT_TRUE(later.shift);
    EXPECT_EQ(later.shift->labels_not_printed, 6u);
    EXPECT_TRUE(models::has_problem(later.rows[5], now + 10min + 1s));
    EXPECT_TRUE(models::has_problem(later.rows[0], now + 10min + 1s));
}

TEST_F(JournalHistory, FindsAnyPartOfAnySerialInAnyCase) {
    const auto at = local(2026, 5, 4, 9, 0, 0);
    write({models::PairingRecord{.time = at,
                                 .selected = models::ProductId::ring(7),
                                 .product_serial = "R07A000000001",
                                 .board = "12A34B56789",
                                 .battery = "JA12B34567"}});
    write({models::PairingRecord{.time = at,
                                 .selected = models::ProductId::k(2),
                                 .product_serial = "K03B000000777",
                                 .board = "98Z76Y54321"}});
    write({models::PairingRecord{.time = at,
                                 .selected = models::ProductId::ring(9),
                                 .product_serial = "R09C000000042",
                                 .board = "55A55A55555",
                                 .battery = "JB99X00001"}});
    const std::vector<std::string> all = {"R09C000000042", "K03B000000777", "R07A000000001"};
    const struct {
        std::string filter;
        std::vector<std::string> found;
    } cases[] = {
        {"", all},
        {"r07a000000001", {"R07A000000001"}},  // a whole product serial, another case
        {"b000000", {"K03B000000777"}},        // part of a product serial
        {"z76y5", {"K03B000000777"}},          // part of a board serial
        {"55a55", {"R09C000000042"}},          // the board's, repeated inside it
        {"ja12b", {"R07A000000001"}},          // part of a battery serial
        {"x0000", {"R09C000000042"}},
        {"000", all},               // in every serial: the trigram index's shortest
        {"7a", {"R07A000000001"}},  // too short for trigrams: a scan
        {"Z", {"K03B000000777"}},
        {"nothing", {}},
        // Query syntax is searched for as text, never obeyed.
        {"%", {}},
        {"_", {}},
        {"\"", {}},
        {"a* OR 1", {}},
        {"') OR 1=1 --", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("filter '" + c.filter + "'");
        EXPECT_EQ(serials(c.filter), c.found);
    }
}

TEST_F(JournalHistory, PagesFollowEachOtherWithAndWithoutAFilter) {
    const auto at = local(2026, 5, 4, 9, 0, 0);
    std::vector<Entry> entries;
    for (int i = 1; i <= 120; ++i) {
        entries.push_back(models::PairingRecord{.time = at,
                                                .selected = models::ProductId::ring(7),
                                                .product_serial = fmt::format("R07A{:09}", i),
                                                .board = fmt::format("{:02}A34B56789", i % 2)});
    }
    write(entries);
    // 60 boards end in "1A34…".
    for (const std::string filter : {"", "01A34B", "1A"}) {
        SCOPED_TRACE("filter '" + filter + "'");
        std::vector<models::AssemblyId> ids;
        for (std::size_t offset = 0;; offset += models::kHistoryPageRows) {
            const models::HistoryResult page = run({.filter = filter, .offset = offset});
            for (const models::HistoryRow& row : page.rows) ids.push_back(row.id);
            // The list and a short filter are not counted; a search's matches are.
            if (filter.size() < kTrigramFilterLength) {
                EXPECT_FALSE(page.total);
            } else {
                EXPECT_EQ(page.total, std::optional<std::size_t>(60));
            }
            if (!page.more) break;
            ASSERT_EQ(page.rows.size(), models::kHistoryPageRows);
        }
        ASSERT_EQ(ids.size(), filter.empty() ? 120u : 60u);
        EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
        EXPECT_EQ(ids.front(), models::AssemblyId{filter.empty() ? 120 : 119});
    }
}

// Assemblies added while the list is scrolled do not move its later pages.
TEST_F(JournalHistory, LaterPagesKeepTheirPlaceWhileAssembliesAreAdded) {
    const auto at = local(2026, 5, 4, 9, 0, 0);
    for (int i = 1; i <= 60; ++i) assembled(fmt::format("R07A{:09}", i), at);
    const models::HistoryResult first = run({});
    EXPECT_EQ(first.newest, models::AssemblyId{60});
    assembled("R07A000000061", at);
    const models::HistoryResult second =
        run({.offset = models::kHistoryPageRows, .newest = first.newest});
    ASSERT_EQ(second.rows.size(), 10u);
    EXPECT_EQ(second.rows.front().id, models::AssemblyId{10});
    EXPECT_FALSE(second.more);
}

// Ids have gaps (rows removed, a write that never committed): pages walk down the key from
// the last row seen, so no row repeats and none stays missing.
TEST_F(JournalHistory, PagesAreRightWhenTheIdsHaveGaps) {
    const auto at = local(2026, 5, 4, 9, 0, 0);
    for (int i = 1; i <= 120; ++i) assembled(fmt::format("R07A{:09}", i), at);
    {
        SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM label_requests WHERE assembly_id BETWEEN 31 AND 70");
        db.exec("DELETE FROM assemblies WHERE id BETWEEN 31 AND 70");
    }
    std::vector<models::AssemblyId> ids;
    models::HistoryRequest request;
    for (;;) {
        const models::HistoryResult page = run(request);
        for (const models::HistoryRow& row : page.rows) ids.push_back(row.id);
        if (!page.more) break;
        request.offset += models::kHistoryPageRows;
        request.newest = page.newest;
        request.before = page.rows.back().id;
    }
    ASSERT_EQ(ids.size(), 80u);
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), [](auto a, auto b) { return a <= b; }) ==
                ids.end());
    // A page asked without the one before (a jump in the scroll) skips rows, not ids.
    const models::HistoryResult jumped =
        run({.offset = models::kHistoryPageRows, .newest = models::AssemblyId{120}});
    ASSERT_FALSE(jumped.rows.empty());
    EXPECT_EQ(jumped.rows.front().id, ids.at(models::kHistoryPageRows));
}

// A journal of the first schema has no search index: the migration builds it from what the
// file holds, and the triggers keep it from then on.
TEST_F(JournalHistory, AnOlderJournalIsIndexedForSearchWhenOpened) {
    assembled("R07A000000001", local(2026, 5, 4, 9, 0, 0));
    journal.reset();
    {
        SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE);
        pellion::testing::back_to_schema_three(db);
        db.exec(
            "DROP TRIGGER assemblies_search_insert; DROP TRIGGER assemblies_search_delete; "
            "DROP TRIGGER assemblies_search_update; DROP TABLE assemblies_search; "
            "DROP INDEX copies_waiting; ALTER TABLE copies DROP COLUMN job_state; "
            "ALTER TABLE copies DROP COLUMN job_ended_at; "
            "ALTER TABLE copies DROP COLUMN job_reasons; "
            "ALTER TABLE label_requests DROP COLUMN waiting; "
            "ALTER TABLE label_requests DROP COLUMN completed; PRAGMA user_version = 1");
    }
    EXPECT_FALSE(HistoryReader::open(dir.path())) << "a file of another version is not read";
    auto opened = Journal::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().full();
    journal = std::move(*opened);
    EXPECT_EQ(journal->open_report().migrated_from, 1);
    assembled("R07A000000002", local(2026, 5, 4, 9, 1, 0));
    EXPECT_EQ(serials("a00000000"), (std::vector<std::string>{"R07A000000002", "R07A000000001"}));
    // The older file's copies were taken by the print server and never followed: accepted,
    // not waiting, and nothing to ask the printer about.
    const models::HistoryResult all = run({});
    ASSERT_EQ(all.rows.size(), 2u);
    EXPECT_EQ(models::labels_text(all.rows[0], local(2026, 5, 4, 10, 0, 0)), "2/2 printed");
    EXPECT_EQ(models::labels_text(all.rows[1], local(2026, 5, 4, 10, 0, 0)), "2/2 accepted");
    EXPECT_FALSE(models::has_problem(all.rows[1], local(2026, 5, 4, 10, 0, 0)));
    EXPECT_EQ(journal->waiting_jobs(),
              core::Result<std::vector<models::JobId>>(std::vector<models::JobId>{}));
}

TEST_F(JournalHistory, TheReaderThreadAnswersTheNewestRequestAndReportsFailures) {
    const auto at = local(2026, 5, 4, 9, 0, 0);
    assembled("R07A000000001", at);
    assembled("R07A000000002", at);
    auto ui = std::make_shared<station::UiContextCell>();
    HistoryService service(
        ui, {.dir = [&]() -> core::Result<std::filesystem::path> { return dir.path(); }});
    for (std::uint64_t sequence = 1; sequence <= 20; ++sequence)
        service.request_history({.sequence = sequence, .filter = sequence == 20 ? "02" : ""});
    std::optional<models::HistoryResult> result;
    ASSERT_TRUE(eventually([&] {
        if (auto taken = service.take_history()) result = std::move(taken);
        return result && result->sequence == 20;
    }));
    ASSERT_EQ(result->rows.size(), 1u);
    EXPECT_EQ(result->rows[0].product_serial, "R07A000000002");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(service.take_history()) << "nothing older comes after the newest";

    TempDir empty;
    HistoryService missing(
        ui, {.dir = [&]() -> core::Result<std::filesystem::path> { return empty.path(); }});
    missing.request_history({.sequence = 1});
    std::optional<models::HistoryResult> failed;
    ASSERT_TRUE(eventually([&] { return (failed = missing.take_history()).has_value(); }));
    EXPECT_NE(failed->error.find("No journal"), std::string::npos) << failed->error;
    EXPECT_TRUE(failed->rows.empty());
}

// The plant's shifts reach the counts through the reader thread's settings: at 08:00 with shifts
// at 07/15/23 h the shift is 07:00–15:00; shifts not known count the day alone.
TEST_F(JournalHistory, TheServiceCountsThePlantsShifts) {
    assembled("R07A000000001", local(2026, 5, 4, 6, 30, 0));
    assembled("R07A000000002", local(2026, 5, 4, 7, 30, 0));
    auto ui = std::make_shared<station::UiContextCell>();
    auto counted = [&](std::vector<int> starts) {
        HistoryService service(
            ui, {.dir = [&]() -> core::Result<std::filesystem::path> { return dir.path(); },
                 .shift_starts = std::move(starts)});
        service.request_history({.sequence = 1, .counts = true, .now = local(2026, 5, 4, 8, 0, 0)});
        std::optional<models::HistoryResult> result;
        EXPECT_TRUE(eventually([&] { return (result = service.take_history()).has_value(); }));
        return result.value_or(models::HistoryResult{});
    };
    const models::HistoryResult late = counted({7 * 60, 15 * 60, 23 * 60});
    EXPECT_EQ(late.shift_range,
              (models::TimeRange{local(2026, 5, 4, 7, 0, 0), local(2026, 5, 4, 15, 0, 0)}));
    ASSERT_TRUE(late.shift && late.today);
    EXPECT_EQ(*late.shift, (models::HistoryCounts{.products = {{"R07", 1}}}));
    EXPECT_EQ(*late.today, (models::HistoryCounts{.products = {{"R07", 2}}}));

    const models::HistoryResult unknown = counted({});
    EXPECT_FALSE(unknown.shift);
    ASSERT_TRUE(unknown.today);
    EXPECT_EQ(*unknown.today, (models::HistoryCounts{.products = {{"R07", 2}}}));
}

}  // namespace

// A damaged journal set aside while History is open: the list reads the fresh file from the next
// request on, its rows name the fresh file, and a reprint from a row of the old file is never
// taken for the fresh file's assembly of the same number.
TEST_F(JournalHistory, AfterASetAsideTheListReadsTheFreshJournal) {
    const auto at = local(2026, 5, 4, 9, 0, 0);
    assembled("R07A000000001", at);
    auto ui = std::make_shared<station::UiContextCell>();
    HistoryService service(
        ui, {.dir = [&]() -> core::Result<std::filesystem::path> { return dir.path(); }});
    std::uint64_t sequence = 0;
    const auto ask = [&] {
        service.request_history({.sequence = ++sequence});
        std::optional<models::HistoryResult> result;
        EXPECT_TRUE(eventually([&] {
            if (auto taken = service.take_history()) result = std::move(taken);
            return result && result->sequence == sequence;
        }));
        return result ? *result : models::HistoryResult{};
    };
    const models::HistoryResult old = ask();
    ASSERT_EQ(old.rows.size(), 1u);
    const models::HistoryRow stale = old.rows.front();
    EXPECT_EQ(stale.journal, journal->journal_id());

    const std::filesystem::path path = journal->path();
    journal.reset();
    ASSERT_TRUE(Journal::set_aside(path, at, "is damaged (for the test)"));
    auto fresh = Journal::open(dir.path());
    ASSERT_TRUE(fresh) << fresh.error().full();
    journal = std::move(*fresh);
    assembled("R07A000000002", at);

    const models::HistoryResult now = ask();
    ASSERT_EQ(now.rows.size(), 1u) << "the fresh journal's rows";
    EXPECT_EQ(now.rows.front().product_serial, "R07A000000002");
    EXPECT_EQ(now.rows.front().journal, journal->journal_id());
    EXPECT_NE(now.rows.front().journal, stale.journal);
    ASSERT_EQ(now.rows.front().id, stale.id) << "both files number their assemblies from 1";

    models::LabelRequestRecord reprint =
        labels(stale.product_serial, at, 1, models::LabelPurpose::Reprint, stale.id);
    reprint.of = models::ReprintOfAssembly{stale.ref()};
    write({reprint});
    SQLite::Database db(journal->path(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM label_requests WHERE purpose = 'reprint' AND "
                            "assembly_id IS NULL")
                  .getInt(),
              1);
    EXPECT_EQ(db.execAndGet("SELECT json_extract(body, '$.assembly_journal') FROM events WHERE "
                            "kind = 'label_requested' ORDER BY seq DESC LIMIT 1")
                  .getString(),
              stale.journal);
}

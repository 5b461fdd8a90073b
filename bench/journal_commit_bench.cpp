// The station journal on this machine's disk:
//  - one assembly's records (the pairing, its label request, two copies and their two jobs'
//    ends: six events) committed through the recorder, against a bare SQLite WAL
//    synchronous=FULL commit of six rows measured in the same run, interleaved (target: median
//    at most twice the floor); the tables History reads follow by the recorder's rule, and
//    their cost is told apart: the mean of every assembly's time, the projections included;
//  - the file after 1,000,000 synthetic assemblies (a board scan, a battery scan, the pairing,
//    its label request and two accepted copies each) and the journal's open on it: quick
//    check, retention and the new run (target: at most 200 ms);
//  - the same year as a schema 3 file migrated to events once, and the open afterwards
//    (target: within 200 ms of an empty journal's open).
//
//     journal_commit_bench [commits] [assemblies]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "bench_stats.hpp"
#include "journal/journal.hpp"
#include "journal/journal_recorder.hpp"
#include "station/ui_context.hpp"
#include "support/schema_three.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::journal;
using pellion::bench::ms;
using pellion::bench::percentile;
using pellion::bench::table_row;
using Clock = std::chrono::steady_clock;

namespace {

// Measures what committing one assembly costs and what opening a large journal costs. main() first
// times a bare SQLite insert next to a pairing and label request written through JournalRecorder,
// then fills a second journal in batches directly through Journal::write(), and finally reopens
// that one several times. All the databases lie under one temporary directory, so the figures
// share a disk. The filled journal has to be closed and checkpointed before its file size means
// anything. Any failed step ends the program through require().
void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

std::vector<double> to_ms(const std::vector<Clock::duration>& v) {
    std::vector<double> out;
    for (auto d : v) out.push_back(ms(d));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int commits = argc > 1 ? std::atoi(argv[1]) : 400;
    const int assemblies = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
    pellion::testing::TempDir dir;
    // Where the temporary folder lives decides what a commit costs: say which disk it is.
    std::printf("journal files in %s\n", dir.path().c_str());

    // The floor: one row per commit, the same settings as the journal.
    const auto floor_dir = dir.path() / "floor";
    std::filesystem::create_directories(floor_dir);
    SQLite::Database floor(floor_dir / "floor.sqlite3",
                           SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    floor.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    floor.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, at INTEGER, v TEXT)");
    SQLite::Statement insert(floor, "INSERT INTO t(at, v) VALUES (?, ?)");
    // As many rows as the assembly's records are events.
    constexpr int kRowsPerAssembly = 6;

    const auto journal_dir = dir.path() / "journal";
    auto recorder = std::make_shared<JournalRecorder>(
        [](const UnfinishedRequest&) {}, nullptr, station::UiContextContainer{},
        JournalRecorderConfig{
            .dir = [journal_dir]() -> core::Result<std::filesystem::path> { return journal_dir; }});
    recorder->flush();
    require(recorder->journal_open(), "journal open");

    std::vector<Clock::duration> bare;
    std::vector<Clock::duration> assembly;
    for (int i = 0; i < commits; ++i) {
        const auto now = std::chrono::system_clock::now();
        auto start = Clock::now();
        {
            SQLite::Transaction transaction(floor);
            for (int row = 0; row < kRowsPerAssembly; ++row) {
                insert.bind(1, to_millis(now));
                insert.bind(2, "R07A000000001");
                insert.exec();
                insert.reset();
            }
            transaction.commit();
        }
        bare.push_back(Clock::now() - start);

        const std::string serial = fmt::format("R07A{:09}", i);
        start = Clock::now();
        recorder->pairing_finished({.time = now,
                                    .selected = models::ProductId::ring(7),
                                    .product_serial = serial,
                                    .board = "12A34B56789",
                                    .battery = "JA12B34567"});
        recorder->label_requested({.time = now,
                                   .key = models::LabelKey{i + 1},
                                   .purpose = models::LabelPurpose::Assembly,
                                   .product_serial = serial,
                                   .copies = 2});
        for (std::uint32_t copy = 1; copy <= 2; ++copy) {
            const int job = 2 * i + static_cast<int>(copy);
            recorder->copy_finished({.time = now,
                                     .request = models::LabelKey{i + 1},
                                     .copy = copy,
                                     .product_serial = serial,
                                     .job_id = models::JobId{job}});
            recorder->copy_ended({.time = now,
                                  .request = models::LabelKey{i + 1},
                                  .copy = copy,
                                  .job_id = models::JobId{job}});
        }
        // The writer's work, on this thread: the six records in one commit (and, every few
        // dozen assemblies, the tables brought up to them).
        recorder->flush_events();
        assembly.push_back(Clock::now() - start);
        require(recorder->waiting() == 0, "label request");
    }
    auto start_rest = Clock::now();
    recorder->flush();
    const double rest_ms = ms(Clock::now() - start_rest);
    const auto floor_ms = to_ms(bare);
    const auto assembly_ms = to_ms(assembly);
    double all_ms = rest_ms;
    for (double each : assembly_ms) all_ms += each;
    double floor_all_ms = 0;
    for (double each : floor_ms) floor_all_ms += each;
    const double mean_ms = all_ms / static_cast<double>(assembly_ms.size());
    const double floor_mean_ms = floor_all_ms / static_cast<double>(floor_ms.size());
    std::printf("bare six-row commit (WAL, FULL)      median %.3f ms   p99 %.3f ms\n",
                percentile(floor_ms, 0.5), percentile(floor_ms, 0.99));
    std::printf("assembly: six events                  median %.3f ms   p99 %.3f ms\n",
                percentile(assembly_ms, 0.5), percentile(assembly_ms, 0.99));
    std::printf(
        "assembly with the tables following    mean   %.3f ms (bare commit's mean %.3f ms)\n",
        mean_ms, floor_mean_ms);

    // The synthetic year and more: times spread over the retention period, so the open
    // below finds nothing to remove but has to look.
    const auto big_dir = dir.path() / "big";
    const auto now = std::chrono::system_clock::now();
    const auto span =
        std::chrono::duration_cast<std::chrono::milliseconds>(kRetention) - std::chrono::hours(24);
    const auto fill_start = Clock::now();
    {
        auto journal = Journal::open(big_dir);
        require(journal.has_value(), "big journal");
        constexpr int kBatch = 5000;
        std::vector<Entry> batch;
        for (int done = 0; done < assemblies;) {
            batch.clear();
            std::vector<int> firsts;
            const int n = std::min(kBatch, assemblies - done);
            for (int k = 0; k < n; ++k) {
                const int i = done + k;
                const auto at = now - span + span * i / assemblies;
                const std::string serial = fmt::format("R{:02}A{:09}", 4 + i % 11, i);
                const std::string board =
                    fmt::format("{:02}A{:02}B{:05}", i % 100, i / 100 % 100, i % 100000);
                batch.push_back(
                    models::BoardScanRecord{.time = at, .board = board, .product_serial = serial});
                batch.push_back(
                    models::BatteryScanRecord{.time = at, .serial = "JA12B34567", .year = 2024});
                batch.push_back(models::PairingRecord{
                    .time = at,
                    .selected = models::ProductId::ring(static_cast<std::uint8_t>(4 + i % 11)),
                    .product_serial = serial,
                    .board = board,
                    .battery = "JA12B34567",
                    .report_duration = std::chrono::microseconds(300)});
                batch.push_back(
                    models::LabelRequestRecord{.time = at,
                                               .key = models::LabelKey{i + 1},
                                               .purpose = models::LabelPurpose::Assembly,
                                               .product_serial = serial,
                                               .copies = 2});
            }
            auto ids = (*journal)->write(batch);
            require(ids.has_value(), "fill");
            batch.clear();
            for (std::size_t k = 0; k < ids->size(); ++k) {
                const auto at = now - span + span * (done + static_cast<int>(k)) / assemblies;
                for (int copy = 0; copy < 2; ++copy) {
                    batch.push_back(models::CopyRecord{
                        .time = at,
                        .request = models::LabelKey{done + static_cast<int>(k) + 1},
                        .job_id = models::JobId{1000 + copy},
                        .duration = std::chrono::milliseconds(6)});
                }
            }
            require((*journal)->write(batch).has_value(), "fill copies");
            done += n;
        }
    }
    const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
    {
        SQLite::Database db(big_dir / kJournalFileName, SQLite::OPEN_READWRITE);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const double size_mb =
        static_cast<double>(std::filesystem::file_size(big_dir / kJournalFileName)) / 1e6;
    std::printf("%d assemblies written in %.1f s: %.1f MB\n", assemblies, fill_s, size_mb);

    // The open without the check (retention, the new run, the owed labels), and the quick
    // check the journal's thread runs with it, timed apart.
    std::vector<double> opens;
    std::vector<double> checks;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        auto journal = Journal::open(big_dir, {.check_at_open = false});
        require(journal.has_value(), "reopen");
        auto unfinished = (*journal)->unfinished();
        require(unfinished.has_value(), "unfinished");
        opens.push_back(ms(Clock::now() - start));
        start = Clock::now();
        auto verdict = Journal::check(big_dir / kJournalFileName);
        require(verdict.has_value() && verdict->empty(), "check");
        checks.push_back(ms(Clock::now() - start));
    }
    std::printf("open (retention, run, unfinished) median %.1f ms, max %.1f ms\n",
                percentile(opens, 0.5), percentile(opens, 1.0));
    std::printf("quick check afterwards median %.1f ms\n", percentile(checks, 0.5));

    // An empty journal's open, the reference for a migrated year's.
    std::vector<double> empty_opens;
    const auto empty_dir = dir.path() / "empty";
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        auto journal = Journal::open(empty_dir, {.check_at_open = false});
        require(journal.has_value(), "empty open");
        require((*journal)->unfinished().has_value(), "empty unfinished");
        empty_opens.push_back(ms(Clock::now() - start));
    }
    // The same year as a schema 3 file: its events and what schema 4 added are taken out
    // again, then one open migrates it.
    {
        SQLite::Database db(big_dir / kJournalFileName, SQLite::OPEN_READWRITE);
        pellion::testing::back_to_schema_three(db);
        db.exec("VACUUM");
    }
    auto start = Clock::now();
    {
        auto migrated = Journal::open(big_dir, {.check_at_open = false});
        require(migrated.has_value() && (*migrated)->open_report().migrated_from == 3, "migration");
    }
    const double migration_ms = ms(Clock::now() - start);
    std::vector<double> migrated_opens;
    for (int run = 0; run < 5; ++run) {
        start = Clock::now();
        auto journal = Journal::open(big_dir, {.check_at_open = false});
        require(journal.has_value(), "migrated open");
        require((*journal)->unfinished().has_value(), "migrated unfinished");
        migrated_opens.push_back(ms(Clock::now() - start));
    }
    std::printf(
        "migration of %d assemblies from schema 3: %.0f ms; open afterwards median %.1f "
        "ms (empty journal: %.1f ms)\n",
        assemblies, migration_ms, percentile(migrated_opens, 0.5), percentile(empty_opens, 0.5));

    // The same year as a version 4 file (its tables written with each event): the open that
    // takes it to version 5, as every station that ran version 4 does once.
    {
        SQLite::Database db(big_dir / kJournalFileName, SQLite::OPEN_READWRITE);
        db.exec(
            "ALTER TABLE journal_info DROP COLUMN projected_upto; "
            "CREATE INDEX copies_request ON copies(request_id); PRAGMA user_version = 4;");
    }
    start = Clock::now();
    {
        auto migrated = Journal::open(big_dir, {.check_at_open = false});
        require(migrated.has_value() && (*migrated)->open_report().migrated_from == 4,
                "migration from 4");
    }
    const double from_four_ms = ms(Clock::now() - start);
    std::printf("migration of %d assemblies from schema 4: %.0f ms\n", assemblies, from_four_ms);

    table_row(
        "one assembly's records committed (pairing, label request, two copies, two job "
        "ends: six events)",
        fmt::format("{:.2f} ms median, {:.2f} ms p99 (bare WAL FULL commit of six rows: "
                    "{:.2f} ms, {:.2f} ms p99): {:.1f}×; with the tables History reads "
                    "following, {:.2f} ms an assembly on average (bare: {:.2f} ms)",
                    percentile(assembly_ms, 0.5), percentile(assembly_ms, 0.99),
                    percentile(floor_ms, 0.5), percentile(floor_ms, 0.99),
                    percentile(assembly_ms, 0.5) / percentile(floor_ms, 0.5), mean_ms,
                    floor_mean_ms),
        "≤ 2× the bare commit");
    table_row(fmt::format("journal after {} assemblies", assemblies),
              fmt::format("{:.0f} MB", size_mb), "—");
    table_row(fmt::format("journal open with {} assemblies (retention, new run, owed labels)",
                          assemblies),
              fmt::format("{:.0f} ms median; the quick check, on the journal's own thread: "
                          "{:.0f} ms",
                          percentile(opens, 0.5), percentile(checks, 0.5)),
              "≤ 200 ms");
    table_row(fmt::format("a schema 3 journal of {} assemblies migrated to events (once, on the "
                          "journal's own thread)",
                          assemblies),
              fmt::format("{:.1f} s; the open afterwards {:.0f} ms median (an empty journal's: "
                          "{:.0f} ms)",
                          migration_ms / 1000, percentile(migrated_opens, 0.5),
                          percentile(empty_opens, 0.5)),
              "open ≤ the empty journal's + 200 ms");
    table_row(fmt::format("a version 4 journal of {} assemblies taken to version 5 (its open)",
                          assemblies),
              fmt::format("{:.0f} ms", from_four_ms), "—");
    return 0;
}

// The History tab's queries against a synthetic journal of 1,000,000 assemblies (a year of
// work: one every 31.5 s, each with its label request of two accepted copies), each beside
// its floor measured in the same run:
//  - the first page (the newest 50 rows with their label outcomes, and whether more follow),
//    target at most 2 ms; floor: the newest 50 rows by primary key alone;
//  - a 7-character search through the trigram index (a part of one board serial, and a part
//    of the product serials that a thousand share), target at most 25 ms; floor: the bare
//    FTS5 trigram query for the same text;
//  - the counts of a shift, target at most 10 ms; floor: counting the shift's rows by the
//    time index.
//
//     journal_history_bench [--assemblies=N] [google benchmark options]
//
// The journal is built once per schema version and size under $TMPDIR/pellion-bench and
// kept for the next run (about 180 MB).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "journal/journal.hpp"
#include "journal/journal_history.hpp"

using namespace pellion;
using namespace pellion::journal;

namespace {

int g_assemblies = 1'000'000;
std::filesystem::path g_dir;
// The newest assembly's time: the shift counted is the one it falls in.
models::RecordTime g_newest;
// Seven characters from the middle of one board serial.
std::string g_search;
std::string g_common_search = "A000123";

void require(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what.c_str());
        std::exit(1);
    }
}

// Deterministic serials that look like the station's.
std::string board_serial(std::uint64_t i) {
    const std::uint64_t h = i * 2654435761u % 4294967296u;
    return fmt::format("{:02}{}{:02}{}{:05}", h % 100, static_cast<char>('A' + h / 100 % 26),
                       h / 2600 % 100, static_cast<char>('A' + h / 260000 % 26), i % 100000);
}
std::string battery_serial(std::uint64_t i) {
    return fmt::format("J{}{:02}{}{:05}", static_cast<char>('A' + i % 26), i / 26 % 100,
                       static_cast<char>('A' + i / 2600 % 26), i % 99991);
}

void build(const std::filesystem::path& dir, int assemblies) {
    const auto path = dir / kJournalFileName;
    if (std::filesystem::exists(path)) {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        if (db.execAndGet("PRAGMA user_version").getInt() == kSchemaVersion &&
            db.execAndGet("SELECT COUNT(*) FROM assemblies").getInt() == assemblies)
            return;
    }
    std::filesystem::remove_all(dir);
    std::fprintf(stderr, "building a journal of %d assemblies in %s\n", assemblies, dir.c_str());
    { require(Journal::open(dir).has_value(), "creating the journal"); }
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous=OFF");
    SQLite::Transaction transaction(db);
    SQLite::Statement pairing(db,
                              "INSERT INTO assemblies(id, at, product, product_serial, board, "
                              "battery, outcome, report_us) VALUES (?, ?, ?, ?, ?, ?, ?, 900)");
    SQLite::Statement labels(db,
                             "INSERT INTO label_requests(at, run_id, purpose, assembly_id, "
                             "product_serial, copies, accepted, owed) VALUES (?, 1, 'assembly', "
                             "?, ?, 2, 2, 0)");
    const std::int64_t newest = to_millis(std::chrono::system_clock::now());
    for (int i = 1; i <= assemblies; ++i) {
        const std::int64_t at = newest - static_cast<std::int64_t>(assemblies - i) * 31'500;
        const int size = 4 + i % 11;
        const std::string product = fmt::format("R{:02}", size);
        const std::string serial = fmt::format("{}A{:09}", product, i);
        pairing.bind(1, i);
        pairing.bind(2, at);
        pairing.bind(3, product);
        pairing.bind(4, serial);
        pairing.bind(5, board_serial(static_cast<std::uint64_t>(i)));
        pairing.bind(6, battery_serial(static_cast<std::uint64_t>(i)));
        pairing.bind(7, i % 97 == 0 ? "wrong product" : "reported");
        pairing.exec();
        pairing.reset();
        if (i % 97 == 0) continue;
        labels.bind(1, at);
        labels.bind(2, i);
        labels.bind(3, serial);
        labels.exec();
        labels.reset();
    }
    transaction.commit();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::unique_ptr<HistoryReader> reader() {
    auto opened = HistoryReader::open(g_dir);
    require(opened.has_value(), "opening the reader");
    return std::move(*opened);
}

void BM_FirstPage(benchmark::State& state) {
    auto r = reader();
    for (auto _ : state) {
        models::HistoryResult result;
        require(r->page({}, result) && result.rows.size() == models::kHistoryPageRows,
                "the first page");
        benchmark::DoNotOptimize(result);
    }
}

void BM_FloorNewest50ByKey(benchmark::State& state) {
    SQLite::Database db(g_dir / kJournalFileName, SQLite::OPEN_READONLY);
    for (auto _ : state) {
        SQLite::Statement s(db, "SELECT * FROM assemblies ORDER BY id DESC LIMIT 50");
        int n = 0;
        while (s.executeStep()) n += s.getColumn(0).getInt() != 0;
        require(n == 50, "the newest 50");
    }
}

// args: 0 a part of one board serial (one match), 1 a part of the product serials that a
// thousand share.
const std::string& search_text(const benchmark::State& state) {
    return state.range(0) == 0 ? g_search : g_common_search;
}

void BM_Search7(benchmark::State& state) {
    auto r = reader();
    const std::string& g_search = search_text(state);
    for (auto _ : state) {
        // A first page: searched afresh each time.
        models::HistoryResult result;
        require(r->page({.filter = g_search}, result) && !result.rows.empty(), "the search");
        benchmark::DoNotOptimize(result);
    }
}

void BM_FloorTrigramMatch(benchmark::State& state) {
    SQLite::Database db(g_dir / kJournalFileName, SQLite::OPEN_READONLY);
    const std::string phrase = "\"" + search_text(state) + "\"";
    for (auto _ : state) {
        SQLite::Statement s(db,
                            "SELECT rowid FROM assemblies_search WHERE assemblies_search MATCH ?");
        s.bind(1, phrase);
        int n = 0;
        while (s.executeStep()) ++n;
        require(n > 0, "the trigram match");
    }
}

void BM_ShiftCounts(benchmark::State& state) {
    auto r = reader();
    const models::TimeRange shift = models::shift_around(g_newest - std::chrono::hours(8));
    for (auto _ : state) {
        auto counts = r->counts(shift, g_newest);
        require(counts && !counts->products.empty(), "the shift's counts");
        benchmark::DoNotOptimize(counts);
    }
}

void BM_FloorShiftRowsByTime(benchmark::State& state) {
    SQLite::Database db(g_dir / kJournalFileName, SQLite::OPEN_READONLY);
    const models::TimeRange shift = models::shift_around(g_newest - std::chrono::hours(8));
    for (auto _ : state) {
        SQLite::Statement s(db, "SELECT COUNT(*) FROM assemblies WHERE at >= ? AND at < ?");
        s.bind(1, to_millis(shift.begin));
        s.bind(2, to_millis(shift.end));
        require(s.executeStep() && s.getColumn(0).getInt() > 0, "the shift's rows");
    }
}

// Interleaved with their floors, so that a busy machine weighs on both alike.
BENCHMARK(BM_FloorNewest50ByKey)->Repetitions(5);
BENCHMARK(BM_FirstPage)->Repetitions(5);
BENCHMARK(BM_FloorTrigramMatch)->Arg(0)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search7)->Arg(0)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorTrigramMatch)->Arg(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search7)->Arg(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorShiftRowsByTime)->Repetitions(5);
BENCHMARK(BM_ShiftCounts)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--assemblies=")) g_assemblies = std::atoi(arg.data() + 13);
    }
    benchmark::Initialize(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    g_dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "pellion-bench" /
            fmt::format("history-v{}-{}", kSchemaVersion, g_assemblies);
    build(g_dir, g_assemblies);
    {
        SQLite::Database db(g_dir / kJournalFileName, SQLite::OPEN_READONLY);
        g_newest = models::RecordTime(
            std::chrono::milliseconds(db.execAndGet("SELECT MAX(at) FROM assemblies").getInt64()));
    }
    g_search = board_serial(static_cast<std::uint64_t>(g_assemblies) / 3).substr(2, 7);
    std::fprintf(stderr, "searching for '%s'\n", g_search.c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

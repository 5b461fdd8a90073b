// The station's commit of an assembly's events while the plant record ships them: the shipper
// reads through its own read-only connection and its acknowledgements are written between the
// assemblies as the journal's thread writes them, so the line's commit stays near a bare WAL
// commit (synchronous=FULL) of one row.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "support/plant_rig.hpp"
#include "support/polling.hpp"

namespace {

using namespace std::chrono_literals;
using pellion::bench::ms;
using pellion::bench::percentile;
using pellion::testing::EventJournal;
using pellion::testing::TempDir;

constexpr int kAssemblies = 300;

std::vector<double> assembly_commits(EventJournal& journal) {
    std::vector<double> out;
    for (int i = 0; i < kAssemblies; ++i) {
        const auto start = std::chrono::steady_clock::now();
        journal.exec("BEGIN IMMEDIATE");
        journal.append(
            "assembly_paired",
            fmt::format(
                R"({{"run": 1, "assembly": {}, "product": "R07", "product_serial": "R07A{:09d}", "board": "PCB{:09d}", "battery": "BAT{}", "outcome": "reported"}})",
                i, i, i, i),
            1'780'000'000'000 + i);
        journal.append(
            "label_requested",
            fmt::format(
                R"({{"run": 1, "request": {}, "purpose": "assembly", "assembly": {}, "product_serial": "R07A{:09d}", "copies": 2}})",
                i, i, i),
            1'780'000'000'000 + i);
        journal.exec("COMMIT");
        out.push_back(ms(std::chrono::steady_clock::now() - start));
        // The line's pace, compressed: the shipper gets its turn between assemblies.
        std::this_thread::sleep_for(2ms);
    }
    return out;
}

std::vector<double> bare_commits(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(x)", nullptr,
                 nullptr, nullptr);
    std::vector<double> out;
    for (int i = 0; i < kAssemblies; ++i) {
        const auto start = std::chrono::steady_clock::now();
        sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
        out.push_back(ms(std::chrono::steady_clock::now() - start));
        std::this_thread::sleep_for(2ms);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace

int main() {
    pellion::testing::PrivatePostgres pg(/*fsync=*/true);
    const std::string db = pg.create_database();
    if (pellion::testing::run(pellion::testing::setup_script() + " " +
                              pellion::testing::quote(pg.conninfo(db)) + " st1")
            .status)
        return 1;
    TempDir state;
    EventJournal journal(state.path());
    journal.exec("PRAGMA synchronous=FULL");
    auto config = pellion::testing::quick_config("st1", pg.conninfo(db, "st1"), state.path());
    config.poll = 10ms;
    pellion::testing::RunningShipper shipper(
        config, [&](const std::string& id, std::int64_t upto) { journal.mark_shipped(id, upto); });
    const auto shipping = assembly_commits(journal);
    pellion::testing::eventually(
        [&] { return journal.shipped_upto(journal.journal_id()) == 2 * kAssemblies; }, 30s);
    shipper.stop();
    const auto bare = bare_commits(state.path() / "bare.sqlite3");
    const double median = percentile(shipping, 0.5), p99 = percentile(shipping, 0.99);
    const double bare_median = percentile(bare, 0.5), bare_p99 = percentile(bare, 0.99);
    std::printf(
        "assembly commit while shipping: %.2f ms median, %.2f ms p99; bare: %.2f ms, %.2f "
        "ms p99: %.2fx; shipped up to %lld\n",
        median, p99, bare_median, bare_p99, median / bare_median,
        static_cast<long long>(journal.shipped_upto(journal.journal_id())));
    pellion::bench::table_row(
        "one assembly's events committed while the plant record ships them",
        fmt::format("{:.2f} ms median, {:.2f} ms p99 (bare WAL FULL commit: {:.2f} ms, {:.2f} ms "
                    "p99): {:.2f}x",
                    median, p99, bare_median, bare_p99, median / bare_median),
        "<= 2x the bare commit");
    return 0;
}

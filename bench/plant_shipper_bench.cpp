// The plant record's shipper against a private PostgreSQL with fsync on: a backlog of 100,000
// events drained beside its floor (the same rows upserted with the bare unnest statement in the
// same batches, blocking libpq), and 50 stations' shippers into one server at once, every event
// there exactly once.

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "support/plant_rig.hpp"
#include "support/polling.hpp"

namespace {

using namespace std::chrono_literals;
using pellion::bench::table_row;
using pellion::testing::EventJournal;
using pellion::testing::PrivatePostgres;
using pellion::testing::quote;
using pellion::testing::run;
using pellion::testing::RunningShipper;
using pellion::testing::TempDir;

constexpr std::int64_t kT0 = 1'780'000'000'000;

// An event's body about the size of a real one.
std::string body(int i) {
    return fmt::format(
        R"({{"run": 1, "board": "PCB{:09d}", "assembly": {}, "product": "R07", "outcome": "reported", "product_serial": "R07A{:09d}", "battery": "BAT{:09d}"}})",
        i, i, i, i);
}

void fill(EventJournal& journal, int n) {
    journal.exec("BEGIN");
    for (int i = 0; i < n; ++i) journal.append("assembly_paired", body(i), kT0 + i);
    journal.exec("COMMIT");
}

// The floor: the same statement, the same rows, the same batches, one blocking call each.
double bare_upsert_seconds(const std::string& conninfo, int n, int batch) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    const std::string journal = pellion::testing::random_uuid();
    std::vector<std::string> bodies, kinds;
    for (int i = 0; i < n; ++i) {
        bodies.push_back(body(i));
        kinds.push_back("assembly_paired");
    }
    const auto start = std::chrono::steady_clock::now();
    for (int from = 0; from < n; from += batch) {
        const int to = std::min(n, from + batch);
        std::vector<std::int64_t> seqs, ats;
        std::vector<const std::string*> k, b;
        for (int i = from; i < to; ++i) {
            seqs.push_back(i + 1);
            ats.push_back(kT0 + i);
            k.push_back(&kinds[static_cast<std::size_t>(i)]);
            b.push_back(&bodies[static_cast<std::size_t>(i)]);
        }
        const std::string p3 = pellion::plant::int_array(seqs), p4 = pellion::plant::int_array(ats),
                          p5 = pellion::plant::text_array(k), p6 = pellion::plant::text_array(b);
        const char* values[] = {"st1",      journal.c_str(), p3.c_str(),
                                p4.c_str(), p5.c_str(),      p6.c_str()};
        PGresult* r = PQexecParams(conn, pellion::plant::kInsertEvents, 6, nullptr, values, nullptr,
                                   nullptr, 0);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "%s", PQerrorMessage(conn));
        PQclear(r);
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PQfinish(conn);
    return s;
}

}  // namespace

int main() {
    PrivatePostgres pg(/*fsync=*/true);
    const std::string db = pg.create_database();
    std::string stations;
    for (int i = 1; i <= 50; ++i) stations += fmt::format(" st{}", i);
    if (run(pellion::testing::setup_script() + " " + quote(pg.conninfo(db)) + stations).status) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }

    // A backlog of 100,000 events, drained, then the floor, three times each (medians).
    constexpr int kBacklog = 100'000;
    std::vector<double> drains, floors;
    for (int round = 0; round < 3; ++round) {
        TempDir state;
        EventJournal journal(state.path());
        fill(journal, kBacklog);
        auto config = pellion::testing::quick_config("st1", pg.conninfo(db, "st1"), state.path());
        config.poll = 5ms;
        std::atomic<std::int64_t> upto{0};
        const auto start = std::chrono::steady_clock::now();
        RunningShipper shipper(config, [&](const std::string&, std::int64_t u) { upto = u; });
        pellion::testing::eventually([&] { return upto.load() == kBacklog; }, 600s);
        drains.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        shipper.stop();
        floors.push_back(bare_upsert_seconds(pg.conninfo(db, "st1"), kBacklog, 1000));
    }
    const double drain = pellion::bench::percentile(drains, 0.5);
    const double floor = pellion::bench::percentile(floors, 0.5);
    std::printf("drain %.2f s (%.0f events/s), bare upsert %.2f s (%.0f events/s): %.2fx\n", drain,
                kBacklog / drain, floor, kBacklog / floor, floor / drain);
    table_row("plant record: a backlog of 100,000 events drained (local PostgreSQL, fsync on)",
              fmt::format("{:.2f} s, {:.0f} events/s (floor, the bare unnest upsert in the same "
                          "batches: {:.2f} s): {:.2f}x",
                          drain, kBacklog / drain, floor, floor / drain),
              ">= 0.8x the floor");

    // 50 stations at once, into a database of their own.
    const std::string crowd = pg.create_database();
    if (run(pellion::testing::setup_script() + " " + quote(pg.conninfo(crowd)) + stations).status)
        return 1;
    constexpr int kStations = 50, kEach = 2000;
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<EventJournal>> journals;
    for (int i = 0; i < kStations; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        journals.push_back(std::make_unique<EventJournal>(dirs.back()->path()));
        fill(*journals.back(), kEach);
    }
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<RunningShipper>> shippers;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kStations; ++i) {
        const std::string station = fmt::format("st{}", i + 1);
        auto config =
            pellion::testing::quick_config(station, pg.conninfo(crowd, station), dirs[i]->path());
        config.poll = 5ms;
        shippers.push_back(
            std::make_unique<RunningShipper>(config, [&](const std::string&, std::int64_t u) {
                if (u == kEach) ++done;
            }));
    }
    pellion::testing::eventually([&] { return done.load() == kStations; }, 600s);
    const double all =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shippers.clear();
    const std::string counts =
        pg.value(crowd,
                 "SELECT count(*) || ' ' || count(DISTINCT (station, journal_id, seq)) || ' ' || "
                 "count(DISTINCT station) FROM pellion.events");
    std::printf("50 stations: %.2f s, %.0f events/s; rows, keys, stations: %s\n", all,
                kStations * kEach / all, counts.c_str());
    table_row("plant record: 50 stations' shippers at once into one server (loopback)",
              fmt::format("{:.0f} events/s; rows, distinct keys, stations: {}",
                          kStations * kEach / all, counts),
              "every event exactly once");
    return 0;
}

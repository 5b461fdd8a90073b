// The shipper against a real PostgreSQL started by the test: each fault ends with the server's
// rows equal to the station's events, none missing, none twice.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/named_case.hpp"
#include "support/plant_rig.hpp"
#include "support/polling.hpp"
#include "support/tcp_proxy.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using pellion::plant::PlantShown;
using pellion::plant::PlantStatus;
using pellion::testing::EventJournal;
using pellion::testing::eventually;
using pellion::testing::journal_rows;
using pellion::testing::PrintTo;
using pellion::testing::PrivatePostgres;
using pellion::testing::quick_config;
using pellion::testing::quote;
using pellion::testing::run;
using pellion::testing::RunningShipper;
using pellion::testing::TempDir;

constexpr std::int64_t kT0 = 1'780'000'000'000;

// The server, set up by the script, and the plant network between it and the stations: a proxy
// that can lose the server's answers or hold every byte.
struct Plant {
    PrivatePostgres pg;
    std::string db = pg.create_database();
    pellion::testing::TcpProxy proxy{"127.0.0.1", pg.port()};
    Plant(std::vector<std::string> stations = {"st1"}) {
        std::string cmd = pellion::testing::setup_script() + " " + quote(pg.conninfo(db));
        for (const auto& s : stations) cmd += " " + s;
        auto r = run(cmd);
        if (r.status != 0) throw std::runtime_error("setup failed: " + r.out);
    }
    std::string station_conninfo(const std::string& station) const {
        return pg.conninfo(db, station, proxy.port());
    }
    std::vector<std::string> rows(const std::string& station) const {
        auto out = pg.value(db,
                            "SELECT journal_id || ' ' || seq || ' ' || kind || ' ' || "
                            "(extract(epoch FROM at) * 1000)::bigint || ' ' || body::text FROM "
                            "pellion.events WHERE station = '" +
                                station + "' ORDER BY journal_id, seq");
        std::vector<std::string> rows;
        std::size_t start = 0;
        while (start < out.size()) {
            auto end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            rows.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return rows;
    }
    void sql(const std::string& s) {
        auto r = pg.psql(db, s);
        ASSERT_EQ(r.status, 0) << s << ": " << r.out;
    }
};

// The station's events over its files (the current journal and those set aside), ordered as
// the server's rows are.
std::vector<std::string> station_rows(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> all;
    for (const auto& f : files)
        for (auto& r : journal_rows(f)) all.push_back(std::move(r));
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
        const auto ja = a.substr(0, 36), jb = b.substr(0, 36);
        if (ja != jb) return ja < jb;
        return std::stoll(a.substr(37)) < std::stoll(b.substr(37));
    });
    return all;
}

bool shows(RunningShipper& s, PlantShown shown) {
    return eventually(
        [&] {
            return pellion::plant::shown_state(s.status(), std::chrono::system_clock::now()) ==
                   shown;
        },
        10s);
}

struct Fault {
    std::string name;
    // Before the shipper starts, after the first acknowledgement, then the repair.
    std::function<void(Plant&, EventJournal&)> before = {};
    std::function<void(Plant&, EventJournal&)> during = {};
    std::optional<PlantShown> shown = {};
    std::string reason = {};
    std::function<void(Plant&, EventJournal&)> mend = {};
};

void terminate_station(Plant& p) {
    p.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'st1'");
}

class ShipperFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(ShipperFaults, EndWithTheServersRowsEqualToTheStationsEvents) {
    const Fault& fault = GetParam();
    Plant plant;
    TempDir state;
    EventJournal journal(state.path());
    journal.append_many(3000, kT0);
    if (fault.before) fault.before(plant, journal);
    auto config = quick_config("st1", plant.station_conninfo("st1"), state.path());
    config.batch_events = 100;
    // The fault comes right after the first batch's commit: the shipper waits in its first
    // acknowledgement until it is in place.
    std::atomic<bool> fault_in_place{!fault.during};
    RunningShipper shipper(config, [&](const std::string& id, std::int64_t upto) {
        journal.mark_shipped(id, upto);
        eventually([&] { return fault_in_place.load(); }, 10s);
    });
    if (fault.during) {
        ASSERT_TRUE(eventually([&] { return shipper.acknowledgements() > 0; }, 10s));
        fault.during(plant, journal);
        fault_in_place = true;
    }
    if (fault.shown) {
        ASSERT_TRUE(shows(shipper, *fault.shown))
            << pellion::plant::entry_text(shipper.status(), std::chrono::system_clock::now());
        if (!fault.reason.empty()) {
            EXPECT_EQ(
                pellion::plant::entry_text(shipper.status(), std::chrono::system_clock::now()),
                "Plant record refused (" + fault.reason + ")");
        }
        // Nothing is dropped while it is refused or away.
        EXPECT_GT(shipper.status().waiting, 0);
    }
    if (fault.mend) fault.mend(plant, journal);
    std::vector<std::filesystem::path> files{journal.path()};
    for (const auto& e : std::filesystem::directory_iterator(state.path()))
        if (e.path().filename().string().find("corrupt-") != std::string::npos &&
            !e.path().string().ends_with("-wal") && !e.path().string().ends_with("-shm"))
            files.push_back(e.path());
    // The backlog drains with nothing new written (its retry timer is its own) ...
    const auto waiting = station_rows(files);
    EXPECT_TRUE(eventually([&] { return plant.rows("st1") == waiting; }, 20s))
        << plant.rows("st1").size() << " rows on the server, " << waiting.size()
        << " events at the station";
    // ... and new events arrive too, without a restart.
    journal.append("run_started", R"({"run": 3001, "version": "0.1.0"})", kT0 + 5000);
    const auto expected = station_rows(files);
    EXPECT_TRUE(eventually([&] { return plant.rows("st1") == expected; }, 10s))
        << plant.rows("st1").size() << " rows on the server, " << expected.size()
        << " events at the station";
    EXPECT_TRUE(shows(shipper, PlantShown::Ready));
    EXPECT_TRUE(eventually([&] { return shipper.status().waiting == 0; }, 5s));
    EXPECT_TRUE(eventually(
        [&] {
            return journal.shipped_upto(journal.journal_id()) ==
                   static_cast<std::int64_t>(journal_rows(journal.path()).size());
        },
        5s));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShipperFaults,
    ::testing::Values(
        Fault{.name = "none"},
        Fault{.name = "server_down_for_the_whole_run_then_up",
              .before = [](Plant& p, EventJournal&) { p.pg.stop(); },
              .shown = PlantShown::Unreachable,
              .mend = [](Plant& p, EventJournal&) { p.pg.start(); }},
        Fault{.name = "server_stopped_immediately_mid_batch",
              .during = [](Plant& p, EventJournal&) { p.pg.stop("immediate"); },
              .shown = PlantShown::Unreachable,
              .mend = [](Plant& p, EventJournal&) { p.pg.start(); }},
        Fault{.name = "commit_answer_lost_at_the_proxy",
              .during =
                  [](Plant& p, EventJournal&) {
                      p.proxy.drop_answer_once("INSERT INTO pellion.events");
                  }},
        Fault{.name = "commit_answer_lost_connection_reset",
              .during =
                  [](Plant& p, EventJournal&) {
                      p.proxy.drop_answer_once("INSERT INTO pellion.events",
                                               pellion::testing::TcpProxy::Close::reset);
                  }},
        Fault{.name = "commit_answer_held",
              .during = [](Plant& p, EventJournal&) { p.proxy.hold_answer_once("INSERT INTO"); },
              .shown = PlantShown::Unreachable,
              .mend = [](Plant& p, EventJournal&) { p.proxy.release(); }},
        Fault{.name = "black_hole",
              .during =
                  [](Plant& p, EventJournal& j) {
                      p.proxy.black_hole(true);
                      // The line goes on writing meanwhile.
                      j.append_many(100, kT0 + 20'000);
                  },
              .shown = PlantShown::Unreachable,
              .mend = [](Plant& p, EventJournal&) { p.proxy.black_hole(false); }},
        Fault{.name = "backend_terminated",
              .during = [](Plant& p, EventJournal&) { terminate_station(p); }},
        Fault{.name = "role_made_read_only",
              .during =
                  [](Plant& p, EventJournal&) {
                      p.sql("ALTER ROLE st1 SET default_transaction_read_only = on");
                      terminate_station(p);
                  },
              .shown = PlantShown::Refused,
              .reason = "read-only",
              .mend =
                  [](Plant& p, EventJournal&) {
                      p.sql("ALTER ROLE st1 RESET default_transaction_read_only");
                  }},
        Fault{.name = "insert_revoked",
              .during =
                  [](Plant& p, EventJournal&) {
                      p.sql("REVOKE INSERT ON pellion.events FROM pellion_stations");
                  },
              .shown = PlantShown::Refused,
              .reason = "permission denied",
              .mend =
                  [](Plant& p, EventJournal&) {
                      // The administrator runs the setup again.
                      auto r =
                          run(pellion::testing::setup_script() + " " + quote(p.pg.conninfo(p.db)));
                      ASSERT_EQ(r.status, 0) << r.out;
                  }},
        Fault{.name = "journal_set_aside_while_events_wait",
              .before =
                  [](Plant&, EventJournal& j) {
                      j.set_aside("2027-01-03T10-00-00");
                      j.append_many(2999, kT0 + 10'000);
                  }},
        Fault{.name = "journal_set_aside_mid_drain",
              .during =
                  [](Plant&, EventJournal& j) {
                      j.set_aside("2027-01-03T11-00-00");
                      j.append_many(2999, kT0 + 10'000);
                  }}),
    ::testing::PrintToStringParamName());

// The station was killed after a commit and before its journal wrote the acknowledgement, the
// last batch's answer still on its way: the next run asks the server first and sends nothing
// again.
TEST(Shipper, AsksTheServerHowFarItGotBeforeSendingAgain) {
    Plant plant;
    TempDir state;
    EventJournal journal(state.path());
    journal.append_many(500, kT0);
    auto config = quick_config("st1", plant.station_conninfo("st1"), state.path());
    config.batch_events = 100;
    {
        // The last batch (seq 401 to 500) is committed, its answer held; the acknowledgements
        // are lost with the station.
        plant.proxy.hold_answer_once(",500}");
        RunningShipper first(config, {});
        ASSERT_TRUE(plant.proxy.wait_held(1, 10s));
        ASSERT_TRUE(eventually([&] { return plant.rows("st1").size() == 500; }, 10s));
        first.stop();
    }
    EXPECT_EQ(journal.shipped_upto(journal.journal_id()), 0);
    RunningShipper second(
        config, [&](const std::string& id, std::int64_t upto) { journal.mark_shipped(id, upto); });
    ASSERT_TRUE(eventually([&] { return journal.shipped_upto(journal.journal_id()) == 500; }, 10s));
    EXPECT_EQ(second.status().shipped_total, 0u);
    EXPECT_EQ(second.status().errors.size(), 0u);
    EXPECT_EQ(plant.rows("st1"), station_rows({journal.path()}));
}

// Two stations write the same serial: both rows are kept, each under its station.
TEST(Shipper, KeepsTwoStationsEventsApartByStation) {
    Plant plant({"st1", "st2"});
    TempDir a, b;
    EventJournal ja(a.path()), jb(b.path());
    const std::string body =
        R"({"run": 1, "board": "B-1", "outcome": "reported", "product": "R07", "assembly": 1, "product_serial": "R07A1"})";
    ja.append("assembly_paired", body, kT0);
    jb.append("assembly_paired", body, kT0);
    RunningShipper sa(quick_config("st1", plant.station_conninfo("st1"), a.path()), {});
    RunningShipper sb(quick_config("st2", plant.station_conninfo("st2"), b.path()), {});
    EXPECT_TRUE(eventually(
        [&] {
            return plant.pg.value(plant.db,
                                  "SELECT string_agg(station, ',' ORDER BY station) "
                                  "FROM pellion.trace('R07A1')") == "st1,st2";
        },
        10s));
}

// A station's role may add only rows with its own name: one that claims another's is refused,
// and its events stay queued.
TEST(Shipper, IsRefusedRowsInAnotherStationsName) {
    Plant plant({"st1", "st2"});
    TempDir state;
    EventJournal journal(state.path());
    journal.append_many(10, kT0);
    // st2's role, shipping as st1.
    RunningShipper shipper(quick_config("st1", plant.station_conninfo("st2"), state.path()), {});
    ASSERT_TRUE(shows(shipper, PlantShown::Refused));
    EXPECT_EQ(shipper.status().waiting, 10);
    EXPECT_EQ(plant.pg.value(plant.db, "SELECT count(*) FROM pellion.events"), "0");
}

}  // namespace

namespace {

// A damaged journal set aside: what can be read of it is shipped, the rest is given up once
// (said in the log), and the fresh journal's events all arrive; nothing waits for ever.
TEST(Shipper, ShipsWhatCanBeReadOfADamagedJournalAndGoesOn) {
    Plant plant;
    TempDir state;
    EventJournal journal(state.path());
    journal.append_many(3000, kT0);
    const std::string old_id = journal.journal_id();
    const auto old = journal.set_aside("2027-01-03T12-00-00");
    {
        // The last pages hold the newest events: garbage over them.
        const auto size = std::filesystem::file_size(old);
        std::FILE* f = std::fopen(old.c_str(), "r+b");
        std::fseek(f, static_cast<long>(size - 2 * 4096), SEEK_SET);
        const std::string junk(2 * 4096, '\xff');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    journal.append_many(10, kT0 + 10'000);
    RunningShipper shipper(
        quick_config("st1", plant.station_conninfo("st1"), state.path()),
        [&](const std::string& id, std::int64_t upto) { journal.mark_shipped(id, upto); });
    EXPECT_TRUE(eventually([&] { return journal.shipped_upto(journal.journal_id()) == 10; }, 10s));
    EXPECT_TRUE(eventually([&] { return shipper.status().waiting == 0; }, 10s));
    EXPECT_TRUE(shows(shipper, PlantShown::Ready));
    const std::string got =
        plant.pg.value(plant.db,
                       "SELECT count(*) || ' ' || coalesce(max(seq), 0) FROM pellion.events WHERE "
                       "journal_id = '" +
                           old_id + "'");
    const auto space = got.find(' ');
    const long count = std::stol(got.substr(0, space)), last = std::stol(got.substr(space + 1));
    // A prefix of the old file, none missing within it.
    EXPECT_EQ(count, last) << got;
    EXPECT_GT(count, 0) << got;
    EXPECT_LT(count, 3000) << got;
}

}  // namespace

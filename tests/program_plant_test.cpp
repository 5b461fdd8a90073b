// The plant record against the station's own journal: the events the journal writes for a
// history of assemblies, labels, reprints and recoveries are shipped by the shipper to a real
// PostgreSQL, and the plant's views agree row by row with the station's own export.

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "journal/journal_export.hpp"
#include "support/files.hpp"
#include "support/ids.hpp"
#include "support/plant_rig.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/real_station.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;
using support::TempDir;

// The fields of one CSV line (RFC 4180 quotes).
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                out.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                out.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// The numbers in a text, sorted: job ids however a cell lists them.
std::string numbers(const std::string& text) {
    std::vector<long> found;
    std::string digits;
    for (char c : text + " ") {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (!digits.empty()) {
            found.push_back(std::stol(digits));
            digits.clear();
        }
    }
    std::sort(found.begin(), found.end());
    std::string out;
    for (long n : found) out += std::to_string(n) + " ";
    return out;
}

models::PairingRecord pairing(models::RecordTime t, std::string serial, std::string board,
                              std::optional<std::string> battery,
                              models::PairingOutcome outcome = models::PairingOutcome::Reported) {
    models::PairingRecord p{.time = t,
                            .selected = models::ProductId::ring(7),
                            .product_serial = std::move(serial),
                            .board = std::move(board),
                            .battery = std::move(battery),
                            .outcome = outcome};
    if (outcome == models::PairingOutcome::Refused) {
        p.http_status = 409;
        p.error = "companion refused the report";
    }
    return p;
}

models::LabelRequestRecord request(models::RecordTime t, std::int64_t key, std::string serial,
                                   std::uint32_t copies,
                                   models::LabelPurpose purpose = models::LabelPurpose::Assembly,
                                   std::int64_t assembly = 0) {
    return {.time = t,
            .key = models::LabelKey{key},
            .purpose = purpose,
            .product_serial = std::move(serial),
            .copies = copies,
            .of = assembly ? models::LabelRef(
                                 models::ReprintOfAssembly{{{}, models::AssemblyId{assembly}}})
                           : models::LabelRef()};
}

models::CopyRecord handed(models::RecordTime t, std::int64_t key, std::uint32_t copy,
                          std::string serial, std::optional<int> job, bool maybe_taken = false) {
    return {.time = t,
            .request = models::LabelKey{key},
            .copy = copy,
            .product_serial = std::move(serial),
            .job_id = pellion::testing::job_or_none(job),
            .error = job ? "" : "server-error-not-accepting-jobs",
            .maybe_taken = maybe_taken};
}

}  // namespace

TEST(PlantRecord, TheViewsAgreeWithTheStationsOwnExportRowByRow) {
    TempDir state;
    const auto t0 = std::chrono::system_clock::now() - 1h;
    {
        auto journal = journal::Journal::open(state.path(), {.check_at_open = false});
        ASSERT_TRUE(journal) << journal.error().full();
        const journal::Entry history[] = {
            // Printed one, the other aborted at the printer; a reprint whose answer was lost,
            // found by asking, now waiting at a printer out of labels.
            pairing(t0, "R07A000000001", "PCB0001", "BAT0001"),
            request(t0, 1, "R07A000000001", 2),
            handed(t0 + 1s, 1, 1, "R07A000000001", 11),
            handed(t0 + 2s, 1, 2, "R07A000000001", 12),
            models::CopyEndRecord{.time = t0 + 3s,
                                  .request = models::LabelKey{1},
                                  .copy = 1,
                                  .job_id = models::JobId{11}},
            models::CopyEndRecord{.time = t0 + 4s,
                                  .request = models::LabelKey{1},
                                  .copy = 2,
                                  .job_id = models::JobId{12},
                                  .end = models::JobEnd::Aborted,
                                  .reasons = "job-aborted-by-system"},
            request(t0 + 5s, 2, "R07A000000001", 1, models::LabelPurpose::Reprint, 1),
            handed(t0 + 6s, 2, 1, "R07A000000001", std::nullopt, true),
            models::CopyCheckedRecord{.time = t0 + 7s,
                                      .request = models::LabelKey{2},
                                      .copy = 1,
                                      .product_serial = "R07A000000001",
                                      .job_id = models::JobId{13}},
            models::CopyWaitingRecord{.time = t0 + 8s,
                                      .request = models::LabelKey{2},
                                      .job_id = models::JobId{13},
                                      .reason = "printer out of labels"},
            // Refused: no labels.
            pairing(t0 + 10s, "R07A000000002", "PCB0002", std::nullopt,
                    models::PairingOutcome::Refused),
            // One copy refused by the print server, the other printed.
            pairing(t0 + 20s, "R07A000000003", "PCB0003", "BAT0003"),
            request(t0 + 20s, 3, "R07A000000003", 2),
            handed(t0 + 21s, 3, 1, "R07A000000003", std::nullopt),
            handed(t0 + 22s, 3, 2, "R07A000000003", 14),
            models::CopyEndRecord{.time = t0 + 23s,
                                  .request = models::LabelKey{3},
                                  .copy = 2,
                                  .job_id = models::JobId{14}},
            // Two stations may scan the same serial: here one station, the same battery twice.
            pairing(t0 + 30s, "R07A000000004", "PCB0004", "BAT0003"),
        };
        for (const auto& entry : history) {
            auto written = (*journal)->write(std::span<const journal::Entry>(&entry, 1));
            ASSERT_TRUE(written) << written.error().full();
        }
    }

    support::PrivatePostgres pg;
    const std::string db = pg.create_database();
    ASSERT_EQ(
        support::run(support::setup_script() + " " + support::quote(pg.conninfo(db)) + " seat1")
            .status,
        0);
    std::atomic<std::int64_t> upto{0};
    support::RunningShipper shipper(
        support::quick_config("seat1", pg.conninfo(db, "seat1"), state.path()),
        [&](const std::string&, std::int64_t u) { upto = u; });
    ASSERT_TRUE(support::eventually(
        [&] {
            return pg.value(db, "SELECT count(*) FROM pellion.events") ==
                   std::to_string(support::journal_rows(state.path() / "journal.sqlite3").size());
        },
        10s));

    // The station's own export.
    const auto csv = state.path() / "export.csv";
    {
        std::FILE* out = std::fopen(csv.c_str(), "w");
        ASSERT_TRUE(journal::export_journal(state.path(), {}, out));
        std::fclose(out);
    }
    std::vector<std::string> station;
    {
        const std::string text = support::read_file(csv);
        std::size_t at = text.find('\n') + 1;
        while (at < text.size()) {
            const auto end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();  // RFC 4180 lines end CRLF
            auto f = csv_fields(line);
            // product_serial, board, battery, outcome, http_status, labels_printed, job ids,
            // label errors (how many), labels_waiting
            std::size_t errors = 0;
            for (std::size_t p = f[11].find("job "); p != std::string::npos;
                 p = f[11].find("job ", p + 1))
                ++errors;
            if (f[11].find("server-error") != std::string::npos) ++errors;
            station.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", f[2], f[3], f[4], f[5],
                                          f[6], f[9], numbers(f[10]), errors, f[12]));
            at = end + 1;
        }
    }
    std::vector<std::string> plant;
    {
        const std::string rows = pg.value(
            db,
            "SELECT product_serial, board, coalesce(battery, ''), outcome, "
            "coalesce(http_status::text, ''), labels_printed, array_to_string(label_job_ids, "
            "' '), labels_failed, labels_waiting FROM pellion.assemblies ORDER BY at");
        std::size_t at = 0;
        while (at < rows.size()) {
            auto end = rows.find('\n', at);
            if (end == std::string::npos) end = rows.size();
            std::vector<std::string> p;
            std::string cell;
            for (char c : rows.substr(at, end - at) + "|") {
                if (c == '|') {
                    p.push_back(cell);
                    cell.clear();
                } else {
                    cell += c;
                }
            }
            plant.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", p[0], p[1], p[2], p[3], p[4],
                                        p[5], numbers(p[6]), p[7], p[8]));
            at = end + 1;
        }
    }
    EXPECT_EQ(plant, station);
    EXPECT_EQ(plant.size(), 4u);
    // By the battery: both assemblies it went into.
    EXPECT_EQ(pg.value(db,
                       "SELECT string_agg(product_serial, ' ' ORDER BY at) FROM "
                       "pellion.trace('BAT0003')"),
              "R07A000000003 R07A000000004");
}

namespace {

// The real program with a plant record: its window on an X server of the test's own, a
// loopback companion, a private print server, and a private PostgreSQL set up by the setup
// script.
class PlantStation : public support::RealStationTest {
  protected:
    void start_station() {
        RealStationTest::start(
            PELLION_BINARY, cupsd.printer_uri(), "K03",
            {{"PELLION_STATION", "seat1"}, {"PELLION_PLANT_DB", pg.conninfo(db)}});
    }
    std::string in_view(const std::string& serial) {
        return pg.value(db,
                        "SELECT station || ' ' || outcome || ' ' || labels_printed FROM "
                        "pellion.assemblies WHERE product_serial = '" +
                            serial + "'");
    }
    std::string figures() { return support::read_file(dir / "metrics" / "pellion.prom"); }

    support::PrivateCupsd cupsd;
    support::PrivatePostgres pg;
    std::string db = pg.create_database();
};

}  // namespace

// An assembly with the plant's database up: its events reach the view within seconds, its
// labels printed, and the figures say nothing waits.
TEST_F(PlantStation, AnAssemblyIsInThePlantsViewWithinSeconds) {
    ASSERT_EQ(
        support::run(support::setup_script() + " " + support::quote(pg.conninfo(db)) + " seat1")
            .status,
        0);
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start_station();
    scanner.type("98z76y54321");
    EXPECT_TRUE(
        support::eventually([&] { return in_view("K03ABCDEFGHIJ") == "seat1 reported 2"; }, 15s))
        << in_view("K03ABCDEFGHIJ");
    EXPECT_TRUE(logged_within("Plant record ready", 1, 10s));
    EXPECT_TRUE(support::eventually(
        [&] { return figures().find("pellion_plant_waiting_events 0") != std::string::npos; }, 10s))
        << figures();
    close();
}

// The plant's database down when the station starts: the entry says unreachable, the events
// wait; once the server is up the backlog drains without a restart and the entry turns ready.
TEST_F(PlantStation, AServerDownAtStartCatchesUpOnceItIsUp) {
    ASSERT_EQ(
        support::run(support::setup_script() + " " + support::quote(pg.conninfo(db)) + " seat1")
            .status,
        0);
    pg.stop("immediate");
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start_station();
    scanner.type("98z76y54321");
    EXPECT_TRUE(logged_within("Plant record unreachable", 1, 15s));
    pg.start();
    EXPECT_TRUE(
        support::eventually([&] { return in_view("K03ABCDEFGHIJ") == "seat1 reported 2"; }, 40s))
        << in_view("K03ABCDEFGHIJ");
    EXPECT_TRUE(logged_within("Plant record ready", 1, 10s));
    close();
}

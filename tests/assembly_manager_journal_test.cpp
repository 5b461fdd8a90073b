// What each pairing outcome leaves in the journal: the real assembly manager against a loopback
// companion service, recording into a real journal file in a temporary folder.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "journal/journal_recorder.hpp"
#include "station/ui_context.hpp"
#include "support/named_case.hpp"
#include "support/polling.hpp"
#include "support/scans.hpp"
#include "support/station_rig.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::testing;
using namespace std::chrono_literals;
using models::ProductId;

namespace {

using pellion::testing::PrintTo;

// The same ring serial is scanned with ring 7 and with ring 8 selected, so the wrong product row
// differs from the reported one only in the selection.
constexpr const char* kRing = "R07A000000001";
constexpr const char* kK = "K01A000000002";
// Has to be a battery the manager accepts. A dropped one would leave the ring board waiting, and
// no assembly row would ever appear.
constexpr const char* kNewBattery = "JA12B34567";

struct PairingCase {
    const char* name;
    models::ProductId selected;
    const char* product_sn;
    bool with_battery;
    int companion_status;  // 0: the companion's port refuses connections
    // What the journal holds afterwards.
    const char* outcome;
    // Empty means the column must be NULL. That includes a good report: 200 is not recorded, and
    // only the refused row expects its code, 500.
    std::optional<int> http_status;
    // Not the same as a bad outcome: a wrong product is recorded without error text, while a
    // refused or undelivered report has one.
    bool has_error;
    int label_requests;
};
class PairingJournal : public ::testing::TestWithParam<PairingCase> {};

TEST_P(PairingJournal, LeavesItsOutcomeAndLabelRequestInTheJournal) {
    const auto& c = GetParam();
    TempDir state;
    auto recorder = std::make_shared<journal::JournalRecorder>(
        [](const journal::UnfinishedRequest&) {}, nullptr, station::UiContextContainer{},
        journal::JournalRecorderConfig{
            .dir = [&]() -> core::Result<std::filesystem::path> { return state.path(); }});
    RigOptions options{.runs = RigPart::AssemblyManager, .recorder = recorder};
    std::optional<RefusingPort> refusing;
    if (c.companion_status == 0) options.companion_url = refusing.emplace().base_url();
    StationRig station(options);
    recorder->start();
    if (c.companion_status != 0) station.companion.status = c.companion_status;

    station.select(c.selected);
    station.start();
    if (c.with_battery) {
        ASSERT_FALSE(station.battery_tx->send(battery(kNewBattery)));
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(station.pcb_tx->send(board(c.product_sn)));

    const auto db_path = state.path() / journal::kJournalFileName;
    auto count = [&](const char* sql) {
        // The journal is opened on its thread: the file may be there before its tables.
        try {
            SQLite::Database db(db_path, SQLite::OPEN_READONLY);
            return db.execAndGet(sql).getInt();
        } catch (const SQLite::Exception&) {
            return -1;
        }
    };
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM assemblies") == 1; }, 5s));
    // The assembly's labels are asked for with the run's first key, and their request is on
    // record with its assembly.
    if (c.label_requests > 0) {
        auto print = receive_within(*station.print_rx, 3s);
        ASSERT_TRUE(print);
        EXPECT_EQ(print->id, models::LabelKey{1});
        EXPECT_EQ(print->copies, 2u);
        EXPECT_TRUE(eventually([&] {
            return count(
                       "SELECT COUNT(*) FROM label_requests WHERE purpose = 'assembly' AND "
                       "copies = 2 AND assembly_id = 1") == 1;
        }));
    }
    recorder->close();

    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    SQLite::Statement row(db,
                          "SELECT product, product_serial, board, battery, outcome, "
                          "http_status, error FROM assemblies");
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), models::product_code(c.selected));
    EXPECT_EQ(row.getColumn(1).getString(), c.product_sn);
    EXPECT_EQ(row.getColumn(2).getString(), "12A34B56789");
    EXPECT_EQ(row.getColumn(3).isNull(), !c.with_battery);
    EXPECT_EQ(row.getColumn(4).getString(), c.outcome);
    EXPECT_EQ(row.getColumn(5).isNull(), !c.http_status.has_value());
    if (c.http_status) {
        EXPECT_EQ(row.getColumn(5).getInt(), *c.http_status);
    }
    EXPECT_EQ(row.getColumn(6).isNull(), !c.has_error) << row.getColumn(6).getString();
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM label_requests").getInt(), c.label_requests);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PairingJournal,
    ::testing::Values(PairingCase{"Reported", models::ProductId::ring(7), kRing, true, 200,
                                  "reported", std::nullopt, false, 1},
                      PairingCase{"Refused500", models::ProductId::ring(7), kRing, true, 500,
                                  "refused", 500, true, 0},
                      PairingCase{"NotDelivered", models::ProductId::ring(7), kRing, true, 0,
                                  "not delivered", std::nullopt, true, 0},
                      PairingCase{"WrongProduct", models::ProductId::ring(8), kRing, true, 200,
                                  "wrong product", std::nullopt, false, 0},
                      PairingCase{"KBoardAlone", models::ProductId::k(0), kK, false, 200,
                                  "reported", std::nullopt, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

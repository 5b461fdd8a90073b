// Pairing, the product check and the order of what follows a good report, driven through real
// channels and a loopback companion service.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/scans.hpp"
#include "support/station_rig.hpp"

using namespace pellion;
using namespace pellion::testing;
using namespace std::chrono_literals;
using models::ProductId;

namespace {

using pellion::testing::PrintTo;

constexpr auto kManager = RigPart::AssemblyManager;

// Longer than one 100 ms cycle, so the manager has read a scan before the next one comes.
constexpr auto kSettle = 200ms;

struct Action {
    enum Kind { Select, Battery, Board } kind;
    std::optional<models::ProductId> product;
    std::string text;
};
Action select(std::optional<models::ProductId> p) {
    return {Action::Select, p, {}};
}
Action scan_battery(std::string serial) {
    return {Action::Battery, std::nullopt, std::move(serial)};
}
Action scan_board(std::string product_sn) {
    return {Action::Board, std::nullopt, std::move(product_sn)};
}

// What the station produced, as text: "report SN BATTERY|null", "print SN x2", "Complete SN",
// "WrongProduct".
struct Outcome {
    std::vector<std::string> reports;
    std::vector<std::string> prints;
    std::vector<std::string> statuses;
    // The order within each list counts, but the order between a report, a print and a status is
    // not kept here. AssemblyOrder below checks that.
    bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
    auto list = [&](const char* name, const std::vector<std::string>& v) {
        *os << name << "[";
        for (const auto& s : v) *os << s << "; ";
        *os << "] ";
    };
    list("reports", o.reports);
    list("prints", o.prints);
    list("statuses", o.statuses);
}

std::string describe(const models::AssemblyStatus& s) {
    if (auto* c = std::get_if<models::AssemblyStatus::Complete>(&s.value)) {
        return "Complete " + c->pcb.product_sn;
    }
    return "WrongProduct";
}

// Plays the steps in order and sleeps after each, the last one included, so the manager has had a
// cycle for the final scan when this returns. A failed ASSERT leaves only this function, and the
// calling test goes on.
void run(StationRig& station, const std::vector<Action>& steps) {
    for (const auto& step : steps) {
        switch (step.kind) {
            case Action::Select:
                station.select(step.product);
                break;
            case Action::Battery:
                // send returns an error, or nothing when it succeeds, so a false result means the
                // scan was delivered.
                ASSERT_FALSE(station.battery_tx->send(battery(step.text)));
                break;
            case Action::Board:
                ASSERT_FALSE(station.pcb_tx->send(board(step.text)));
                break;
        }
        std::this_thread::sleep_for(kSettle);
    }
}

// Takes what the station produces until `expected` has arrived, then for a quiet spell more.
Outcome collect(StationRig& station, const Outcome& expected) {
    Outcome got;
    auto poll = [&] {
        auto status = station.status_rx->try_receive();
        if (auto* s = std::get_if<models::AssemblyStatus>(&status))
            got.statuses.push_back(describe(*s));
        auto print = station.print_rx->try_receive();
        if (auto* p = std::get_if<models::PrintRequest>(&print)) {
            got.prints.push_back("print " + p->text + " x" + std::to_string(p->copies));
        }
        got.reports.clear();
        for (const auto& r : station.companion.reports()) {
            got.reports.push_back("report " + r.value("serial", std::string("?")) + " " +
                                  (r.at("battery").is_null() ? std::string("null")
                                                             : r.at("battery").get<std::string>()));
        }
    };
    eventually([&] {
        poll();
        return got.reports.size() >= expected.reports.size() &&
               got.prints.size() >= expected.prints.size() &&
               got.statuses.size() >= expected.statuses.size();
    });
    const auto quiet_until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < quiet_until) {
        poll();
        std::this_thread::sleep_for(2ms);
    }
    return got;
}

struct PairingCase {
    const char* name;
    std::vector<Action> steps;
    Outcome expected;
};
const models::ProductId kR07 = models::ProductId::ring(7);
const models::ProductId kK02 = models::ProductId::k(1);
const std::string kRing = "R070000000001";
const std::string kRing2 = "R070000000002";
const std::string kK = "K020000000001";
const std::string kNew = "JA12C34567";   // made 2024
const std::string kNew2 = "KB12C34567";  // made 2025
const std::string kOld = "IA12C34567";   // made 2023

// For a K board without a battery the caller passes the word null, which is what collect writes
// for a JSON null.
Outcome assembled(const std::string& sn, const std::string& battery_sn) {
    return {{"report " + sn + " " + battery_sn}, {"print " + sn + " x2"}, {"Complete " + sn}};
}
Outcome wrong_product() {
    return {{}, {}, {"WrongProduct"}};
}

class Pairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(Pairing, ReportsPrintsAndNotifiesOnlyCompletePairs) {
    // Created before the rig and so destroyed after it: the capture covers the manager's whole
    // run.
    LogCapture logs;
    StationRig station({.runs = kManager});
    station.start();
    run(station, GetParam().steps);
    const Outcome got = collect(station, GetParam().expected);
    EXPECT_EQ(got, GetParam().expected);
    // One repaint per notice; one debug line per report and nothing else from the manager.
    EXPECT_EQ(station.gui->repaints, static_cast<int>(got.statuses.size()));
    EXPECT_EQ(logs->count_containing(std::string("|") + kAssemblyManagerTarget + "|"),
              got.reports.size());
    EXPECT_EQ(logs->count(kReportLine), got.reports.size());
    EXPECT_FALSE(station.bind_result(0ms));
}

// The manager keeps at most one waiting board and one waiting battery. In
// SecondBoardReplacesFirst, kRing is waiting when kRing2 arrives, so the battery goes with kRing2
// and kRing is never reported. A 2023 battery is dropped before it can replace a waiting one, so
// kNew still pairs after kOld. The selection is looked at when pairing, not when scanning, which
// is why scans made before it still pair, and why switching to K releases a board that was waiting
// for a battery.
INSTANTIATE_TEST_SUITE_P(
    Table, Pairing,
    ::testing::Values(
        PairingCase{"RingBoardWaitsForBattery",
                    {select(kR07), scan_board(kRing), scan_battery(kNew)},
                    assembled(kRing, kNew)},
        PairingCase{"RingBatteryWaitsForBoard",
                    {select(kR07), scan_battery(kNew), scan_board(kRing)},
                    assembled(kRing, kNew)},
        PairingCase{"RingBoardAloneWaits", {select(kR07), scan_board(kRing)}, {}},
        PairingCase{
            "KBoardAloneReportsNullBattery", {select(kK02), scan_board(kK)}, assembled(kK, "null")},
        PairingCase{"KConsumesWaitingBattery",
                    {select(kK02), scan_battery(kNew), scan_board(kK)},
                    assembled(kK, kNew)},
        PairingCase{"SecondBoardReplacesFirst",
                    {select(kR07), scan_board(kRing), scan_board(kRing2), scan_battery(kNew)},
                    assembled(kRing2, kNew)},
        PairingCase{"SecondBatteryReplacesFirst",
                    {select(kR07), scan_battery(kNew), scan_battery(kNew2), scan_board(kRing)},
                    assembled(kRing, kNew2)},
        PairingCase{
            "BatteryOf2023IsDropped", {select(kR07), scan_battery(kOld), scan_board(kRing)}, {}},
        PairingCase{"BatteryOf2023LeavesWaitingBattery",
                    {select(kR07), scan_battery(kNew), scan_battery(kOld), scan_board(kRing)},
                    assembled(kRing, kNew)},
        PairingCase{"NoSelectionNothingPairs", {scan_board(kK), scan_battery(kNew)}, {}},
        PairingCase{"SelectionAfterScansPairsThem",
                    {scan_board(kRing), scan_battery(kNew), select(kR07)},
                    assembled(kRing, kNew)},
        PairingCase{"SwitchToKPairsWaitingBoard",
                    {select(kR07), scan_board(kK), select(kK02)},
                    assembled(kK, "null")},
        PairingCase{"ClearedSelectionStopsPairing",
                    {select(kR07), select(std::nullopt), scan_board(kRing), scan_battery(kNew)},
                    {}}),
    ::testing::PrintToStringParamName());

struct WrongCase {
    const char* name;
    models::ProductId selected;
    std::string product_sn;
};
class WrongProduct : public ::testing::TestWithParam<WrongCase> {};

// The battery goes with the rejected board: a good board scanned next still waits.
TEST_P(WrongProduct, NotifiesAndConsumesBothScans) {
    LogCapture logs;
    StationRig station({.runs = kManager});
    station.start();
    const auto& c = GetParam();
    // The battery comes first, so that it is already waiting when the wrong board is rejected.
    run(station, {select(c.selected), scan_battery(kNew), scan_board(c.product_sn)});
    Outcome got = collect(station, wrong_product());
    EXPECT_EQ(got, wrong_product());
    EXPECT_EQ(station.gui->repaints, 1);

    // A board that fits the selection. Only OtherModel selects something other than ring 7, namely
    // k(0), whose serials start with K01.
    const std::string good = c.selected == kR07 ? kRing : "K010000000001";
    run(station, {scan_board(good)});
    // With nothing expected, collect watches only for its quiet 300 ms, so whatever the good board
    // brings must come within that and the 200 ms that run has already slept.
    got = collect(station, {});
    // This is where a battery left over from the rejected board would show: the ring board would
    // be reported with kNew, and the K board would carry kNew instead of null.
    if (c.selected.family == models::ProductFamily::Ring) {
        EXPECT_EQ(got, Outcome{});
    } else {
        EXPECT_EQ(got, assembled(good, "null"));
    }
    // The companion's list covers the whole test, so the count is 0 for a ring and 1 for a K
    // board. The rejection itself must not have logged anything.
    EXPECT_EQ(logs->count_containing("|" + std::string(kAssemblyManagerTarget) + "|"),
              got.reports.size());
}

INSTANTIATE_TEST_SUITE_P(Table, WrongProduct,
                         ::testing::Values(WrongCase{"OtherFamily", kR07, "K010000000001"},
                                           WrongCase{"OtherSize", kR07, "R080000000001"},
                                           WrongCase{"OtherModel", models::ProductId::k(0),
                                                     "K020000000001"},
                                           WrongCase{"TrailingLineFeed", kR07, "R070000000001\n"},
                                           WrongCase{"UnlistedCode", kR07, "ZZZ0000000001"},
                                           WrongCase{"Empty", kR07, ""}),
                         ::testing::PrintToStringParamName());

// Report, then the labels asked for, then Complete, then the repaint. A full printer channel
// holds nothing up (the label desk queues the request); a full status channel holds back the
// repaint.
TEST(AssemblyOrder, ReportThenLabelsThenCompleteThenRepaint) {
    StationRig station({.runs = kManager});
    std::atomic<int> repaints_at_report{-1};
    station.companion.on_report = [&] { repaints_at_report = station.gui->repaints.load(); };
    // Both channels start full.
    ASSERT_FALSE(station.print_tx->send({"earlier", 1}));
    ASSERT_FALSE(station.status_tx->send({models::AssemblyStatus::WrongProduct{}}));
    std::optional<models::AssemblyStatus> status_at_repaint;
    station.gui->on_repaint = [&] {
        auto got = station.status_rx->try_receive();
        if (auto* s = std::get_if<models::AssemblyStatus>(&got)) status_at_repaint = *s;
    };
    station.select(kK02);
    station.start();
    ASSERT_FALSE(station.pcb_tx->send(board(kK)));

    ASSERT_TRUE(eventually([&] { return station.companion.reports().size() == 1; }));
    EXPECT_EQ(repaints_at_report, 0);
    ASSERT_TRUE(eventually([&] { return station.desk->waiting() == 1; }));

    auto first = receive_within(*station.print_rx, 1s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "earlier");
    // The desk hands it on as the printer takes the earlier one, under the run's first key.
    auto labels = receive_within(*station.print_rx, 1s);
    ASSERT_TRUE(labels);
    EXPECT_EQ(*labels, (models::PrintRequest{kK, 2, models::LabelKey{1}}));
    std::this_thread::sleep_for(300ms);  // held at the full status channel
    EXPECT_EQ(station.gui->repaints, 0);

    // The repaint comes only once Complete is in the channel, behind the earlier notice.
    auto earlier = receive_within(*station.status_rx, 1s);
    ASSERT_TRUE(earlier);
    EXPECT_EQ(describe(*earlier), "WrongProduct");
    ASSERT_TRUE(eventually([&] { return station.gui->repaints == 1; }));
    ASSERT_TRUE(status_at_repaint);
    EXPECT_EQ(describe(*status_at_repaint), "Complete " + kK);
    EXPECT_EQ(std::get<models::AssemblyStatus::Complete>(status_at_repaint->value).pcb, board(kK));
    EXPECT_FALSE(receive_within(*station.print_rx, 200ms));
    EXPECT_EQ(station.companion.reports().size(), 1u);
}

// A manager held at a full channel leaves its worker thread free for other tasks.
TEST(FullChannel, WaitsWithoutHoldingTheWorkerThread) {
    StationRig station({.runs = kManager, .threads = 1});
    ASSERT_FALSE(station.status_tx->send({models::AssemblyStatus::WrongProduct{}}));
    std::atomic<int> ticks{0};
    boost::asio::co_spawn(
        station.workers,
        [&]() -> core::Task<void> {
            for (;;) {
                ++ticks;
                co_await core::sleep_for(10ms);
            }
        },
        boost::asio::detached);
    station.select(kK02);
    station.start();
    ASSERT_FALSE(station.pcb_tx->send(board(kK)));
    ASSERT_TRUE(eventually([&] { return station.companion.reports().size() == 1; }));

    const int before = ticks;
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(ticks - before, 10);
    EXPECT_EQ(station.gui->repaints, 0);

    // Taking the waiting message lets the cycle finish.
    ASSERT_TRUE(receive_within(*station.status_rx, 1s));
    ASSERT_TRUE(eventually([&] { return station.gui->repaints == 1; }));
}

}  // namespace

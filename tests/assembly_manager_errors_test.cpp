// The errors that end the pairing loop: their chains, what is left behind, and what a restart
// of the loop does next.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

const std::string kSubmit = "Attempting to submit battery assignment to zorbin-companion";
const std::string kRing = "R070000000001";
const std::string kNew = "JA12C34567";

std::vector<std::string> chain_of(const std::optional<core::Result<void>>& result) {
    if (!result) return {"<bind still running>"};
    if (*result) return {"<bind succeeded>"};
    return result->error().chain();
}

// The first `n` messages of the chain, so a transport error beneath may vary.
std::vector<std::string> head(std::vector<std::string> chain, std::size_t n) {
    if (chain.size() > n) chain.resize(n);
    return chain;
}

struct ReportCase {
    const char* name;
    std::function<void(StationRig&)> arrange;  // before the pair is scanned
    RigOptions options;
    std::vector<std::string> chain;  // leading messages
    std::size_t min_depth;           // a transport error adds its own causes
    bool companion_down = false;     // the companion's port refuses connections
    std::string reason = {};         // the window's notice
};
class FailedReport : public ::testing::TestWithParam<ReportCase> {};

// Nothing printed, the window told why, both slots empty: the restarted loop pairs nothing
// until a new board and battery are scanned.
TEST_P(FailedReport, EndsBindAndDropsThePair) {
    const auto& c = GetParam();
    LogCapture logs;
    RigOptions options = c.options;
    options.runs = kManager;
    std::optional<RefusingPort> refusing;
    if (c.companion_down) options.companion_url = refusing.emplace().base_url();
    StationRig station(options);
    if (c.arrange) c.arrange(station);
    station.select(models::ProductId::ring(7));
    station.start();
    ASSERT_FALSE(station.battery_tx->send(battery(kNew)));
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(station.pcb_tx->send(board(kRing)));

    const auto result = station.bind_result();
    const auto chain = chain_of(result);
    EXPECT_EQ(head(chain, c.chain.size()), c.chain);
    EXPECT_GE(chain.size(), c.min_depth);
    EXPECT_FALSE(receive_within(*station.print_rx, 200ms));
    const auto notice = receive_within(*station.status_rx, 0ms);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, models::AssemblyStatus{models::AssemblyStatus::NotReported{c.reason}});
    EXPECT_EQ(station.gui->repaints, 1);
    EXPECT_EQ(logs->count(kReportLine), 1u);
    EXPECT_EQ(logs->count_containing(std::string("|") + kAssemblyManagerTarget + "|"), 1u);

    // The board alone finds no battery left: no second attempt.
    station.start();
    ASSERT_FALSE(station.pcb_tx->send(board(kRing)));
    EXPECT_FALSE(station.bind_result(400ms));
    EXPECT_EQ(logs->count(kReportLine), 1u);
}

// One second before the epoch, which gives the "1.000000000 s before" in the expected notice.
const auto kBeforeEpoch = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(-1));
};

// The 302 row holds that a redirect is refused like a 500 and not followed. CompanionDown lists
// two messages but requires a depth of three, since the transport error's own wording is left
// open. The clock row fails before anything is sent, so its notice quotes the cause instead of a
// companion answer.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedReport,
    ::testing::Values(
        ReportCase{"Refused500",
                   [](StationRig& s) { s.companion.status = 500; },
                   {},
                   {kSubmit,
                    "Failed to submit battery assignment to zorbin-companion: status code 500 "
                    "Internal Server Error"},
                   2,
                   false,
                   "companion answered 500"},
        ReportCase{"Refused302",
                   [](StationRig& s) { s.companion.status = 302; },
                   {},
                   {kSubmit,
                    "Failed to submit battery assignment to zorbin-companion: status code 302 "
                    "Found"},
                   2,
                   false,
                   "companion answered 302"},
        ReportCase{"CompanionDown",
                   nullptr,
                   {},
                   {kSubmit, "Sending battery assignment request"},
                   3,
                   true,
                   "companion unreachable"},
        ReportCase{"ClockBeforeEpoch",
                   nullptr,
                   {.clock = kBeforeEpoch},
                   {kSubmit, "Computing time since epoch"},
                   2,
                   false,
                   "report not sent: Computing time since epoch: The clock reads 1.000000000 s "
                   "before the Unix epoch"}),
    ::testing::PrintToStringParamName());

struct ChannelCase {
    const char* name;
    // Brings the fault about; bind has not started yet.
    std::function<void(StationRig&)> arrange;
    std::vector<std::string> chain;
    bool repeats;  // a closed scan channel fails every run; the others only when a pair comes
};
class ChannelFault : public ::testing::TestWithParam<ChannelCase> {};

// A closed channel fails every run the same way; nothing is printed or notified.
TEST_P(ChannelFault, EndsBindWithItsChain) {
    const auto& c = GetParam();
    StationRig station({.runs = kManager});
    station.select(models::ProductId::k(1));
    c.arrange(station);
    station.start();
    EXPECT_EQ(chain_of(station.bind_result()), c.chain);
    EXPECT_FALSE(receive_within(*station.status_rx, 0ms));
    EXPECT_EQ(station.gui->repaints, 0);
    if (c.repeats) {
        station.start();
        EXPECT_EQ(chain_of(station.bind_result()), c.chain);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelFault,
    ::testing::Values(
        ChannelCase{"BatteryClosed",
                    [](StationRig& s) { s.battery_tx.reset(); },
                    {"Checking for battery result on receive channel",
                     "Battery scan receive channel disconnected. Exiting assembly manager task."},
                    true},
        ChannelCase{"PcbClosed",
                    [](StationRig& s) { s.pcb_tx.reset(); },
                    {"Checking for PCB result on receive channel",
                     "PCB scan receive channel disconnected. Exiting assembly manager task."},
                    true},
        ChannelCase{"StatusClosedOnComplete",
                    [](StationRig& s) {
                        // Closed before the board is sent, so that the notice for this completed
                        // board is the first send to fail. A failed ASSERT in here leaves only the
                        // lambda, not the test.
                        s.status_rx->close();
                        ASSERT_FALSE(s.pcb_tx->send(board("K020000000001")));
                    },
                    {"Sending assembly status notification", "sending on a closed channel"},
                    false},
        ChannelCase{"StatusClosedOnWrongProduct",
                    [](StationRig& s) {
                        s.status_rx->close();
                        // A ring board while a K product is selected: the notice that fails is the
                        // one for the wrong product.
                        ASSERT_FALSE(s.pcb_tx->send(board(kRing)));
                    },
                    {"Sending assembly status notification", "sending on a closed channel"},
                    false},
        ChannelCase{"PrinterClosed",
                    [](StationRig& s) {
                        // The status channel stays open here, so the printer message in the chain
                        // shows that printing is attempted before the notice.
                        s.print_rx->close();
                        ASSERT_FALSE(s.pcb_tx->send(board("K020000000001")));
                    },
                    {"Sending barcode to printer channel", "sending on a closed channel"},
                    false}),
    ::testing::PrintToStringParamName());

// A closed printer channel is found only after the companion has accepted the report.
TEST(ClosedPrinterChannel, ReportIsMadeButNoNoticeSent) {
    StationRig station({.runs = kManager});
    station.select(models::ProductId::k(1));
    station.print_rx->close();
    station.start();
    ASSERT_FALSE(station.pcb_tx->send(board("K020000000001")));
    ASSERT_TRUE(station.bind_result());
    EXPECT_EQ(station.companion.reports().size(), 1u);
    EXPECT_FALSE(receive_within(*station.status_rx, 200ms));
    EXPECT_EQ(station.gui->repaints, 0);
}

struct LagCase {
    const char* name;
    bool battery_channel;
    std::string message;
};
class Lag : public ::testing::TestWithParam<LagCase> {};

// Three scans before the first read: two are lost, and the restarted loop goes on with the
// third, the oldest still kept.
TEST_P(Lag, ReportsMissedScansThenReadsTheOldestKept) {
    const auto& c = GetParam();
    StationRig station({.runs = kManager});
    station.select(models::ProductId::ring(7));
    if (c.battery_channel) {
        for (const char* serial : {"JA00A00001", "JA00A00002", "JA00A00003"}) {
            ASSERT_FALSE(station.battery_tx->send(battery(serial)));
        }
    } else {
        for (const char* sn : {"R070000000001", "R070000000002", "R070000000003"}) {
            ASSERT_FALSE(station.pcb_tx->send(board(sn)));
        }
    }
    station.start();
    EXPECT_EQ(chain_of(station.bind_result()),
              (std::vector<std::string>{c.battery_channel
                                            ? "Checking for battery result on receive channel"
                                            : "Checking for PCB result on receive channel",
                                        c.message}));

    station.start();
    std::this_thread::sleep_for(200ms);
    if (c.battery_channel) {
        ASSERT_FALSE(station.pcb_tx->send(board(kRing)));
    } else {
        ASSERT_FALSE(station.battery_tx->send(battery(kNew)));
    }
    ASSERT_TRUE(eventually([&] { return station.companion.reports().size() == 1; }));
    const auto report = station.companion.reports().front();
    if (c.battery_channel) {
        EXPECT_EQ(report.at("battery"), "JA00A00003");
    } else {
        EXPECT_EQ(report.at("serial"), "R070000000003");
    }
    EXPECT_TRUE(receive_within(*station.status_rx, 1s));
    EXPECT_FALSE(station.bind_result(0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lag,
    ::testing::Values(
        LagCase{"Battery", true, "Battery scan receive channel lagged. 2 scans were missed."},
        LagCase{"Pcb", false, "PCB scan receive channel lagged. 2 scans were missed."}),
    ::testing::PrintToStringParamName());

}  // namespace

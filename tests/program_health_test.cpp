// The health line of the whole station without a window: the real background runtime and home
// tab against a loopback companion service, a private print server and a scripted scanner,
// whose faults the line and the log must tell.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tabs/health_line.hpp"
#include "tabs/home_view.hpp"

#include "support/fake_companion.hpp"
#include "support/fake_ipp_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/private_cupsd.hpp"
#include "support/station_rig.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

constexpr const char* kHealth = "INFO|pellion::station_health|";

class StationHealthLine : public ::testing::Test {
  protected:
    StationHealthLine() { companion->map("98Z76Y54321", "K03ABCDEFGHIJ"); }

    // The print server is asked about the queue every `queue_watch` (the station's 5 s when
    // the time itself is under test).
    void start(std::chrono::seconds queue_watch = 1s, bool plugged = true, int print_port = 0) {
        station.emplace(support::RigOptions{
            .runs = support::RigPart::Station,
            .companion_url = companion->base_url(),
            .plugged = plugged,
            .print_server_port = print_port ? print_port : cupsd.port(),
            .override_peers = [queue_watch](background_thread::BackgroundOverrides& overrides) {
                overrides.queue_watch_period = queue_watch;
            }});
    }

    void select_k2() {
        ASSERT_TRUE(station->click("family:K"));
        ASSERT_TRUE(station->click("model:2"));
    }

    // The entry of the line that starts with `peer`, as drawn from the home tab's reading.
    std::string entry(const std::string& peer) {
        for (const auto& e : tabs::health_entries(station->home().health))
            if (e.text.starts_with(peer)) return e.text;
        return {};
    }
    bool entry_becomes(const std::string& text, std::chrono::milliseconds limit = 6s) {
        const std::string peer = text.substr(0, text.find(' '));
        return station->frames_until([&] { return entry(peer) == text; }, limit);
    }
    bool shows(const std::string& text) {
        return station->shown_text().find(text) != std::string::npos;
    }
    std::size_t logged(const std::string& message) {
        return logs->count_containing(kHealth + message);
    }

    support::LogCapture logs;
    std::optional<support::FakeCompanion> companion{std::in_place};
    support::PrivateCupsd cupsd;
    std::optional<support::StationRig> station;
};

}  // namespace

TEST_F(StationHealthLine, ScannerMissingUntilOneIsPluggedThenMissingWhenRemoved) {
    start(1s, false);
    ASSERT_TRUE(entry_becomes("Scanner missing"));
    EXPECT_TRUE(tabs::health_entries(station->home().health)[0].tooltip.starts_with(
        "Opening scanning device: Selecting barcode scanner path: "))
        << tabs::health_entries(station->home().health)[0].tooltip;
    EXPECT_EQ(entry("Companion"), "Companion unknown");

    station->device.plug();
    // The scan loop tries again 3 s after a failed cycle.
    ASSERT_TRUE(entry_becomes("Scanner ready", 5s));
    EXPECT_EQ(logged("Scanner ready"), 1u);

    station->device.unplug();
    ASSERT_TRUE(entry_becomes("Scanner missing", 2s));
    EXPECT_EQ(logged("Scanner missing: Opening scanning device: "), 1u);
    EXPECT_EQ(logged("Scanner missing: Selected barcode scanner ("), 1u);
    // Every later failed cycle is quiet: only changes are logged.
    station->frames_for(3500ms);
    EXPECT_EQ(entry("Scanner"), "Scanner missing");
    EXPECT_EQ(logged("Scanner"), 3u);
}

TEST_F(StationHealthLine, PrintServerDownFailsTheNextAssemblysLabelsUntilAJobIsAccepted) {
    start();
    select_k2();
    ASSERT_TRUE(entry_becomes("Printer ready"));  // the queue answered
    cupsd.stop();
    station->device.type("98z76y54321");
    ASSERT_TRUE(entry_becomes("Printer failing"));
    ASSERT_TRUE(station->frames_until([&] { return shows(tabs::kLabelsNotPrinted); }));
    ASSERT_TRUE(station->home().current_assembly);
    EXPECT_TRUE(station->home().current_assembly->labels_not_printed());
    EXPECT_TRUE(station->painted(tabs::kBadgeFill));
    EXPECT_EQ(logged("Printer failing: "), 1u);

    // Archived, the note goes with the assembly to the previous block; the state stays.
    ASSERT_TRUE(
        station->frames_until([&] { return station->home().previous_assembly.has_value(); }));
    EXPECT_TRUE(shows(tabs::kLabelsNotPrinted));
    EXPECT_TRUE(station->home().previous_assembly->labels_not_printed());
    EXPECT_EQ(entry("Printer"), "Printer failing");

    cupsd.start();
    station->frames_for(1500ms);
    EXPECT_EQ(entry("Printer"), "Printer failing") << "a failed job holds until one is accepted";
    ASSERT_TRUE(station->click("reprint:previous"));
    ASSERT_TRUE(entry_becomes("Printer ready", 10s));
    EXPECT_EQ(logged("Printer ready"), 2u);
    // The accepted reprint makes up for the labels: the note goes.
    ASSERT_TRUE(station->frames_until([&] { return !shows(tabs::kLabelsNotPrinted); }));
}

TEST_F(StationHealthLine, DisabledQueueIsOfflineWithinSixSecondsAndReadyWhenEnabled) {
    start(tasks::barcode_printer::kQueueWatchPeriod);
    ASSERT_TRUE(entry_becomes("Printer ready"));
    station->frames_for(500ms);
    cupsd.disable();
    ASSERT_TRUE(entry_becomes("Printer offline", 6s));
    EXPECT_EQ(logged("Printer offline: the queue is stopped"), 1u);
    cupsd.enable();
    ASSERT_TRUE(entry_becomes("Printer ready", 6s));

    cupsd.reject_jobs();
    ASSERT_TRUE(entry_becomes("Printer offline", 6s));
    EXPECT_EQ(logged("Printer offline: the queue is not accepting jobs"), 1u);
}

// The printer runs out of labels with the assembly's first label in hand, as its driver tells
// the print server: the line says so (the raw reasons on hover), and goes back to ready by
// itself when labels are loaded and the jobs print.
TEST_F(StationHealthLine, PrinterOutOfLabelsShowsUntilTheLabelsAreLoaded) {
    support::TempDir control;
    cupsd.delete_queue(support::PrivateCupsd::kQueue);
    cupsd.add_test_printer_queue(support::PrivateCupsd::kQueue, control.path());
    support::write_file(control / "hold", "media-empty-error\n");
    start();
    select_k2();
    station->device.type("98z76y54321");
    ASSERT_TRUE(entry_becomes("Printer out of labels")) << cupsd.error_log();
    EXPECT_EQ(tabs::health_entries(station->home().health)[1].tooltip.substr(0, 40),
              "printer-state-reasons: media-empty-error");
    EXPECT_EQ(logged("Printer out_of_labels: printer-state-reasons: media-empty-error"), 1u);

    support::write_file(control / "go", "");
    ASSERT_TRUE(entry_becomes("Printer ready"));
    EXPECT_TRUE(station->frames_until(
        [&] {
            return std::filesystem::exists(control / "job-1") &&
                   std::filesystem::exists(control / "job-2");
        },
        10s));
    EXPECT_EQ(logged("Printer out_of_labels"), 1u);
}

TEST_F(StationHealthLine, CompanionUnreachableAfterAScanAndReadyAfterTheNextOneAnswered) {
    start();
    select_k2();
    station->frames_for(300ms);
    EXPECT_EQ(entry("Companion"), "Companion unknown") << "no request of its own";

    const int port = companion->port();
    companion.reset();
    // Nobody else's server is handed the port while the companion is away.
    std::optional<pellion::testing::ReservedPort> away(std::in_place, port);
    station->device.type("98z76y54321");
    ASSERT_TRUE(entry_becomes("Companion unreachable"));
    EXPECT_EQ(logged("Companion unreachable: GET http://127.0.0.1:" + std::to_string(port) +
                     "/serial_mapping/98Z76Y54321: Connecting to "),
              1u);

    away.reset();
    companion.emplace(port);
    companion->answer_mapping(404, "");
    // Read when the scan cycle, ended by the failed mapping, starts again 3 s later.
    station->device.type("11a11a11111");  // unknown to the service: a 404 is still an answer
    ASSERT_TRUE(entry_becomes("Companion ready"));
    EXPECT_EQ(logged("Companion ready"), 1u);
}

// A refused report drops the pair, and the operator is told to scan the board again; the
// companion shows refusing until a report gets a 2xx.
TEST_F(StationHealthLine, RefusedReportIsToldAndTheCompanionRefusingUntilTheNextTaken) {
    start();
    select_k2();
    companion->status = 500;
    station->device.type("98z76y54321");
    const std::string notice = "Not reported: companion answered 500. Scan the board again.";
    ASSERT_TRUE(entry_becomes("Companion refusing (500)"));
    ASSERT_TRUE(station->frames_until([&] { return shows(notice); }));
    EXPECT_TRUE(station->painted(tabs::kBadgeFill));
    EXPECT_FALSE(station->home().current_assembly) << "no green";
    EXPECT_EQ(logged("Companion refusing: Failed to submit battery assignment to "
                     "zorbin-companion: status code 500 Internal Server Error"),
              1u);
    // It stands until the next scan, whatever the time.
    station->frames_for(4s);
    EXPECT_TRUE(shows(notice));

    companion->status = 201;
    station->device.type("98z76y54321");
    ASSERT_TRUE(
        station->frames_until([&] { return station->home().current_assembly.has_value(); }));
    EXPECT_FALSE(shows("Not reported"));
    ASSERT_TRUE(entry_becomes("Companion ready"));
}

TEST_F(StationHealthLine, ReportThatCannotBeDeliveredIsTold) {
    companion->map("11A11A11111", "R07ABCDEFGHIJ");
    start();
    ASSERT_TRUE(station->click("family:Ring"));
    ASSERT_TRUE(station->click("size:7"));
    station->device.type("11a11a11111");
    ASSERT_TRUE(station->frames_until([&] { return station->home().pcb.has_value(); }));
    companion.reset();
    station->device.type("jb12c34567");
    ASSERT_TRUE(station->frames_until(
        [&] { return shows("Not reported: companion unreachable. Scan the board again."); }));
    EXPECT_EQ(entry("Companion"), "Companion unreachable");
    // The serials stand on screen with it.
    EXPECT_TRUE(shows("R07ABCDEFGHIJ"));
}

// A slow companion shows amber, counting, while its answer is awaited; its state again after.
TEST_F(StationHealthLine, CompanionThatAnswersAfterEightSecondsIsNotAnsweringMeanwhile) {
    companion->answer_mapping([](const std::string&) {
        std::this_thread::sleep_for(8s);
        return std::make_pair(200, std::string("K03ABCDEFGHIJ"));
    });
    start();
    select_k2();
    station->device.type("11a11a11111");  // not in the service's table: the rule answers
    const auto typed = std::chrono::steady_clock::now();
    ASSERT_TRUE(station->frames_until(
        [&] { return entry("Companion").starts_with("Companion not answering ("); }, 7s));
    EXPECT_LE(std::chrono::steady_clock::now() - typed, 6500ms);
    const std::string first = entry("Companion");
    station->frames_for(1100ms);
    EXPECT_NE(entry("Companion"), first) << "the seconds count up";
    EXPECT_EQ(logged("Companion not answering: no answer for 5 s"), 1u);
    ASSERT_TRUE(entry_becomes("Companion ready", 5s));
    EXPECT_EQ(logged("Companion answered after 8 s"), 1u);
}

// A print server that takes 6 s to refuse the first job: the printer shows not answering
// meanwhile, and the failure, come after the assembly was archived, marks the previous block.
// The same board scanned again is a new assembly, not marked.
TEST_F(StationHealthLine, LateLabelFailureMarksThePreviousBlockAndNotTheSameBoardAgain) {
    support::FakeIppServer server(support::refuse_first_job_after(6s));
    start(1s, true, server.port());
    select_k2();
    station->device.type("98z76y54321");
    ASSERT_TRUE(
        station->frames_until([&] { return station->home().current_assembly.has_value(); }));
    ASSERT_TRUE(station->frames_until(
        [&] { return entry("Printer").starts_with("Printer not answering ("); }, 7s));
    ASSERT_TRUE(
        station->frames_until([&] { return station->home().previous_assembly.has_value(); }));
    EXPECT_FALSE(station->home().previous_assembly->labels_not_printed());
    ASSERT_TRUE(station->frames_until(
        [&] { return station->home().previous_assembly->labels_not_printed(); }, 5s));
    EXPECT_TRUE(shows(tabs::kLabelsNotPrinted));
    EXPECT_EQ(entry("Printer"), "Printer failing");

    station->device.type("98z76y54321");
    ASSERT_TRUE(
        station->frames_until([&] { return station->home().current_assembly.has_value(); }));
    ASSERT_TRUE(entry_becomes("Printer ready", 5s));
    station->frames_for(300ms);
    EXPECT_FALSE(station->home().current_assembly->labels_not_printed());
    EXPECT_TRUE(station->home().previous_assembly->labels_not_printed());
}

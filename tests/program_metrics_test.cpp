// The station's figures as a real node exporter serves them: after a scripted assembly of the
// whole station without a window, and from the real station binary with PELLION_METRICS_DIR
// set, whose peers' states must match its health line and whose close must be told apart from
// a dead station.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "metrics/metrics_file.hpp"
#include "tabs/health_line.hpp"

#include "support/files.hpp"
#include "support/node_exporter.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/process.hpp"
#include "support/shell.hpp"
#include "support/station_rig.hpp"
#include "support/temp_dir.hpp"

#include "support/x_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellion::testing::ChildProcess;
using pellion::testing::sample;
using pellion::testing::TempDir;

// Each peer's state word as the health line's last INFO line in the log gave it ("Scanner
// missing: …", "Printer ready"); "unknown" for a peer not reported yet.
std::map<std::string, std::string> logged_states(const fs::path& log) {
    std::map<std::string, std::string> states{
        {"scanner", "unknown"}, {"printer", "unknown"}, {"companion", "unknown"}};
    for (const auto& line : pellion::testing::read_lines(log)) {
        if (line.find("pellion::station_health") == std::string::npos) continue;
        const auto at = line.find(" > ");
        if (at == std::string::npos) continue;
        const std::string message = line.substr(at + 3);
        for (auto& [peer, state] : states) {
            std::string name = peer;
            name[0] = static_cast<char>(std::toupper(name[0]));
            if (!message.starts_with(name + " ")) continue;
            const std::string rest = message.substr(name.size() + 1);
            state = rest.substr(0, rest.find_first_of(": "));
        }
    }
    return states;
}

bool shows_states(const std::string& scraped, const std::map<std::string, std::string>& states) {
    for (const auto& [peer, state] : states) {
        if (sample(scraped, "pellion_peer_state{peer=\"" + peer + "\",state=\"" + state + "\"}") !=
            1)
            return false;
    }
    return true;
}

TEST(StationMetrics, AScriptedAssemblyAndReprintShowInTheExportersFigures) {
    TempDir figures, exporter_output;
    pellion::testing::NodeExporter exporter(figures.path(), exporter_output.path());
    pellion::testing::PrivateCupsd cupsd;
    pellion::testing::StationRig station({.runs = pellion::testing::RigPart::Station,
                                          .print_server_port = cupsd.port(),
                                          .metrics_dir = figures.path()});
    station.companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
    ASSERT_TRUE(station.click("family:K"));
    ASSERT_TRUE(station.click("model:2"));

    station.device.type("hello");
    station.device.type("98z76y54321");
    ASSERT_TRUE(
        station.frames_until([&] { return station.home().previous_assembly.has_value(); }, 10s));
    ASSERT_TRUE(station.click("reprint:previous"));
    // Two copies for the assembly, one for the reprint.
    ASSERT_TRUE(station.frames_until([&] { return cupsd.spooled_job_ids().size() >= 3; }, 10s));
    const double jobs = static_cast<double>(cupsd.spooled_job_ids().size());

    // The health line as drawn: "Printer ready" and so on.
    std::map<std::string, std::string> drawn;
    std::string scraped;
    const bool counted = station.frames_until(
        [&] {
            drawn.clear();
            for (const auto& entry : pellion::tabs::health_entries(station.home().health)) {
                std::string peer = entry.text.substr(0, entry.text.find(' '));
                peer[0] = static_cast<char>(std::tolower(peer[0]));
                drawn[peer] = entry.text.substr(entry.text.find(' ') + 1);
            }
            scraped = exporter.scrape();
            return sample(scraped, "pellion_labels_total{outcome=\"printed\"}") == jobs &&
                   shows_states(scraped, drawn);
        },
        10s);
    ASSERT_TRUE(counted) << scraped;
    EXPECT_EQ(drawn["printer"], "ready");
    EXPECT_EQ(sample(scraped, "node_textfile_scrape_error"), 0);
    EXPECT_EQ(
        sample(scraped, "pellion_assemblies_total{outcome=\"reported\",product=\"k_model_3\"}"), 1);
    EXPECT_EQ(sample(scraped, "pellion_scans_total{kind=\"board\"}"), 1);
    EXPECT_EQ(sample(scraped, "pellion_scans_total{kind=\"invalid\"}"), 1);
    EXPECT_EQ(sample(scraped, "pellion_scans_total{kind=\"battery\"}"), 0);
    EXPECT_EQ(sample(scraped, "pellion_reprints_total"), 1);
    EXPECT_EQ(sample(scraped, "pellion_labels_total{outcome=\"failed\"}"), 0);
    EXPECT_EQ(sample(scraped, "pellion_report_duration_seconds_count"), 1);
    EXPECT_EQ(sample(scraped, "pellion_print_copy_duration_seconds_count"), jobs);
    // A loopback report lands well inside the histogram's range.
    EXPECT_EQ(sample(scraped, "pellion_report_duration_seconds_bucket{le=\"1\"}"), 1);
    const auto last = sample(scraped, "pellion_last_assembly_time_seconds");
    const auto start = sample(scraped, "pellion_start_time_seconds");
    ASSERT_TRUE(last && start);
    EXPECT_GE(*last, *start);
}

// The figures count a label by its job's end at the printer: with the printer aborting both
// copies none is printed and both failed; a pair that completes counts two printed. Meanwhile
// the copies the print server took show as waiting, and none once their jobs ended.
TEST(StationMetrics, LabelsCountByTheirEndAtThePrinter) {
    TempDir figures, control;
    pellion::testing::PrivateCupsd cupsd(false);
    cupsd.add_test_printer_queue(pellion::testing::PrivateCupsd::kQueue, control.path());
    pellion::testing::write_file(control / "hold", "media-jam-error\n");
    pellion::testing::StationRig station({.runs = pellion::testing::RigPart::Station,
                                          .print_server_port = cupsd.port(),
                                          .metrics_dir = figures.path()});
    std::string text;
    auto figures_are = [&](double printed, double failed, double waiting) {
        return station.frames_until(
            [&] {
                text = pellion::testing::read_file(figures / pellion::metrics::kMetricsFileName);
                return sample(text, "pellion_labels_total{outcome=\"printed\"}") == printed &&
                       sample(text, "pellion_labels_total{outcome=\"failed\"}") == failed &&
                       sample(text, "pellion_labels_waiting") == waiting;
            },
            15s);
    };
    station.companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
    station.companion.map("98Z76Y54322", "K03ABCDEFGHIK");
    ASSERT_TRUE(station.click("family:K"));
    ASSERT_TRUE(station.click("model:2"));

    station.device.type("98z76y54321");
    EXPECT_TRUE(figures_are(0, 0, 2)) << text << cupsd.error_log();
    pellion::testing::write_file(control / "abort", "");
    EXPECT_TRUE(figures_are(0, 2, 0)) << text << cupsd.error_log();

    std::filesystem::remove(control / "hold");
    std::filesystem::remove(control / "abort");
    station.device.type("98z76y54322");
    EXPECT_TRUE(figures_are(2, 2, 0)) << text << cupsd.error_log();
    EXPECT_EQ(cupsd.spooled_job_ids().size(), 4u);
}

TEST(StationMetrics, TheRealStationsFiguresMatchItsHealthLineAndItsCloseIsTold) {
    const char* display_name = std::getenv("DISPLAY");
    ASSERT_TRUE(display_name && *display_name) << "needs an X display (scripts/test starts Xvfb)";
    TempDir dir, figures, exporter_output;
    pellion::testing::NodeExporter exporter(figures.path(), exporter_output.path());
    const fs::path log = dir.path() / "logs" / "pellion.log";
    ChildProcess station(PELLION_BINARY,
                         {{"PELLION_LOG_DIR", (dir.path() / "logs").string()},
                          {"PELLION_METRICS_DIR", figures.path().string()}},
                         dir.path());

    // Without a scanner the line soon says "Scanner missing"; the exporter serves the same
    // states as the log's health lines within the file's 1 s pace.
    std::string scraped;
    std::map<std::string, std::string> states;
    const bool matched = pellion::testing::eventually(
        [&] {
            states = logged_states(log);
            scraped = exporter.scrape();
            return states["scanner"] != "unknown" && shows_states(scraped, states);
        },
        15s);
    EXPECT_TRUE(matched) << "log: " << pellion::testing::read_file(log) << "\nserved:\n" << scraped;
    EXPECT_EQ(sample(scraped, "node_textfile_scrape_error"), 0);
    EXPECT_EQ(sample(scraped, "pellion_up"), 1);
    EXPECT_EQ(sample(scraped, "pellion_assemblies_total{outcome=\"reported\",product=\"ring_7\"}"),
              0);
    std::string version = pellion::testing::run(std::string(PELLION_BINARY) + " --version").out;
    version = version.substr(version.find(' ') + 1);
    version.erase(version.find_last_not_of('\n') + 1);
    EXPECT_EQ(sample(scraped, "pellion_build_info{version=\"" + version + "\"}"), 1) << scraped;

    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const Window window = pellion::testing::wait_for_window(display, "Pellion", station.pid());
    ASSERT_TRUE(window) << station.stderr_text();
    pellion::testing::send_delete_window(display, window);
    const auto status = station.wait_for_exit(5s);
    XCloseDisplay(display);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << station.stderr_text();

    // The last file says the station stopped, every peer unknown: no alert takes it for a fault.
    const std::string closed = exporter.scrape();
    EXPECT_EQ(sample(closed, "pellion_up"), 0) << closed;
    EXPECT_TRUE(shows_states(
        closed, {{"scanner", "unknown"}, {"printer", "unknown"}, {"companion", "unknown"}}))
        << closed;
}

// A folder the operator may not write: one INFO line says how to turn the figures on, and the
// station runs and closes as ever.
TEST(StationMetrics, AMissingFolderTurnsTheFiguresOffWithOneLine) {
    const char* display_name = std::getenv("DISPLAY");
    ASSERT_TRUE(display_name && *display_name) << "needs an X display (scripts/test starts Xvfb)";
    TempDir dir;
    const fs::path log = dir.path() / "logs" / "pellion.log";
    ChildProcess station(PELLION_BINARY,
                         {{"PELLION_LOG_DIR", (dir.path() / "logs").string()},
                          {"PELLION_METRICS_DIR", (dir.path() / "no-exporter").string()}},
                         dir.path());
    auto off_lines = [&] {
        std::size_t n = 0;
        for (const auto& line : pellion::testing::read_lines(log))
            if (line.find("Fleet metrics off: ") != std::string::npos &&
                line.find("pellion-setup-metrics") != std::string::npos)
                ++n;
        return n;
    };
    EXPECT_TRUE(pellion::testing::eventually([&] { return off_lines() == 1; }, 10s))
        << pellion::testing::read_file(log);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const Window window = pellion::testing::wait_for_window(display, "Pellion", station.pid());
    ASSERT_TRUE(window) << station.stderr_text();
    std::this_thread::sleep_for(1500ms);
    pellion::testing::send_delete_window(display, window);
    const auto status = station.wait_for_exit(5s);
    XCloseDisplay(display);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << station.stderr_text();
    EXPECT_EQ(off_lines(), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "no-exporter"));
}

}  // namespace

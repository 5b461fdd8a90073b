// The whole station without a window: the real background runtime and the real home tab in
// headless ImGui frames driven by clicks, against a loopback companion service, a private
// print server and a scripted scanner. Each scenario is checked at every outlet: the companion's
// requests, the print server's jobs and their labels, the home state and screen, and the log.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tabs/home_view.hpp"

#include "support/files.hpp"
#include "support/ipp_attributes.hpp"
#include "support/log_capture.hpp"
#include "support/private_cupsd.hpp"
#include "support/shell.hpp"
#include "support/station_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

constexpr const char* kBackground = "pellion::background_thread";

class Station : public ::testing::Test {
  protected:
    Station() {
        companion.answer_mapping(404, "");
        companion.map("12A34B56789", "R07ABCDEFGHIJ");
        companion.map("12A34B56790", "R07KLMNOPQRST");
        companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
        companion.map("55A55A55555", "R08ABCDEFGHIJ");
    }

    void select(const std::string& family, const std::string& button) {
        ASSERT_TRUE(station.click("family:" + family));
        ASSERT_TRUE(station.click(button));
    }

    bool jobs_reach(std::size_t n, std::chrono::milliseconds limit = 10s) {
        return station.frames_until([&] { return cupsd.spooled_job_ids().size() >= n; }, limit);
    }

    // A spooled job as the printer gets it: the label options, and the text its QR code reads.
    void expect_label(int job, const std::string& product_sn) {
        SCOPED_TRACE("job " + std::to_string(job));
        auto attrs = support::job_attributes(cupsd, job);
        ASSERT_TRUE(attrs);
        EXPECT_EQ(support::label_options(attrs.get()), support::kLabelOptions);
        // The job is listed as soon as its attributes arrive; its document follows.
        std::string document;
        ASSERT_TRUE(station.frames_until([&] {
            document = cupsd.read_spooled_document(job);
            return document.find("%%EOF") != std::string::npos;
        }));
        const fs::path pdf = station.labels.path() / ("job-" + std::to_string(job) + ".pdf");
        support::write_file(pdf, document);
        EXPECT_EQ(support::decode_label_qr(pdf), product_sn);
    }

    std::size_t errors() { return logs->count_containing("ERROR|"); }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : companion.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    bool shows(const std::string& text) {
        return station.shown_text().find(text) != std::string::npos;
    }

    support::LogCapture logs;
    support::PrivateCupsd cupsd;
    support::StationRig station{
        {.runs = support::RigPart::Station, .print_server_port = cupsd.port()}};
    support::FakeCompanion& companion = station.companion;
    support::ScriptedScanner& scanner = station.device;
};

}  // namespace

TEST_F(Station, RingAssemblyIsReportedPrintedShownArchivedAndReprinted) {
    select("Ring", "size:7");
    ASSERT_EQ(station.handle().get_product_selection(), models::ProductId::ring(7));
    EXPECT_TRUE(shows("Battery S/N: "));

    scanner.type("12a34b56789");
    ASSERT_TRUE(station.frames_until([&] { return station.home().pcb.has_value(); }));
    EXPECT_EQ(station.home().pcb->product_sn, "R07ABCDEFGHIJ");
    EXPECT_TRUE(shows("R07ABCDEFGHIJ"));
    scanner.type("jb12c34567");  // made in 2024
    ASSERT_TRUE(station.frames_until([&] { return station.home().current_assembly.has_value(); }));
    EXPECT_EQ(station.home().current_assembly->pcb.product_sn, "R07ABCDEFGHIJ");
    EXPECT_TRUE(station.painted(tabs::kDarkGreen));
    EXPECT_TRUE(shows("[2024] JB12C34567"));

    // The battery scan is reported after it is published, so it may reach the companion after
    // the assembly report.
    ASSERT_TRUE(station.frames_until([&] { return paths().size() == 3; }));
    auto requests = paths();
    EXPECT_EQ(requests[0], "GET /serial_mapping/12A34B56789");
    std::sort(requests.begin() + 1, requests.end());
    EXPECT_EQ(requests[1], "POST /assembly_report");
    EXPECT_EQ(requests[2], "POST /battery_scanned");
    for (const auto& r : companion.requests()) {
        if (r.path == "/battery_scanned") {
            EXPECT_TRUE(r.body.starts_with(R"({"serial_number":"JB12C34567","scan_time":)"));
        }
    }
    auto reports = companion.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["serial"], "R07ABCDEFGHIJ");
    EXPECT_EQ(reports[0]["battery"], "JB12C34567");

    ASSERT_TRUE(jobs_reach(2));
    for (int id : cupsd.spooled_job_ids()) expect_label(id, "R07ABCDEFGHIJ");

    // Green for three whole seconds, then into the previous-assembly block.
    ASSERT_TRUE(
        station.frames_until([&] { return station.home().previous_assembly.has_value(); }, 6s));
    EXPECT_FALSE(station.painted(tabs::kDarkGreen));
    EXPECT_FALSE(station.home().current_assembly.has_value());
    EXPECT_TRUE(shows("Previous Orvit S/N: "));
    EXPECT_EQ(logs->count_containing("INFO|pellion::tabs::home|Assembly data last updated at "),
              1u);

    ASSERT_TRUE(station.click("reprint:previous"));
    ASSERT_TRUE(jobs_reach(3));
    station.frames_for(700ms);
    ASSERT_EQ(cupsd.spooled_job_ids().size(), 3u);
    expect_label(cupsd.spooled_job_ids().back(), "R07ABCDEFGHIJ");
    EXPECT_EQ(companion.reports().size(), 1u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Station, KModelTwoPairsABoardAlone) {
    select("K", "model:2");
    ASSERT_EQ(station.handle().get_product_selection(), models::ProductId::k(2));
    scanner.type("98z76y54321");
    ASSERT_TRUE(station.frames_until([&] { return station.home().current_assembly.has_value(); }));
    EXPECT_TRUE(station.painted(tabs::kDarkGreen));
    EXPECT_TRUE(shows("K03ABCDEFGHIJ"));
    EXPECT_FALSE(shows("Battery S/N: "));

    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /serial_mapping/98Z76Y54321",
                                                 "POST /assembly_report"}));
    auto reports = companion.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["serial"], "K03ABCDEFGHIJ");
    EXPECT_TRUE(reports[0]["battery"].is_null());

    ASSERT_TRUE(jobs_reach(2));
    station.frames_for(700ms);
    ASSERT_EQ(cupsd.spooled_job_ids().size(), 2u);
    for (int id : cupsd.spooled_job_ids()) expect_label(id, "K03ABCDEFGHIJ");
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Station, WrongProductTurnsRedPrintsNothingAndClearsAfterFourSeconds) {
    select("Ring", "size:7");
    scanner.type("55a55a55555");  // a board of Ring 8
    scanner.type("jb12c34567");
    ASSERT_TRUE(station.frames_until([&] { return station.home().wrong_product; }));
    EXPECT_TRUE(station.painted(tabs::kDarkRed));
    EXPECT_TRUE(shows("R08ABCDEFGHIJ"));

    station.frames_for(2500ms);
    EXPECT_TRUE(station.home().wrong_product) << "cleared too early";
    ASSERT_TRUE(station.frames_until([&] { return !station.home().wrong_product; }, 3s));
    EXPECT_FALSE(station.home().pcb.has_value());
    EXPECT_FALSE(station.home().battery.has_value());
    EXPECT_FALSE(station.painted(tabs::kDarkRed));

    EXPECT_TRUE(companion.reports().empty());
    EXPECT_TRUE(cupsd.spooled_job_ids().empty());
    EXPECT_EQ(errors(), 0u);

    // The battery went with the wrong board: the right board waits for a new one.
    scanner.type("12a34b56789");
    station.frames_for(1s);
    EXPECT_TRUE(companion.reports().empty());
    scanner.type("jb12c34568");
    ASSERT_TRUE(station.frames_until([&] { return companion.reports().size() == 1; }));
    EXPECT_EQ(companion.reports()[0]["battery"], "JB12C34568");
}

TEST_F(Station, OutdatedBatteryIsShownRedAndNeverPaired) {
    select("Ring", "size:7");
    scanner.type("ib12c34567");  // made in 2023
    ASSERT_TRUE(station.frames_until([&] { return station.home().battery.has_value(); }));
    EXPECT_TRUE(station.painted(tabs::kDarkRed));
    EXPECT_TRUE(shows("[2023] IB12C34567"));
    EXPECT_TRUE(shows(" ***BAD*** DO NOT USE"));
    // The scan itself is still reported, once published.
    ASSERT_TRUE(station.frames_until([&] { return !paths().empty(); }));
    EXPECT_EQ(paths(), std::vector<std::string>{"POST /battery_scanned"});

    scanner.type("12a34b56789");
    ASSERT_TRUE(station.frames_until([&] { return station.home().pcb.has_value(); }));
    station.frames_for(1s);
    EXPECT_TRUE(companion.reports().empty());
    EXPECT_FALSE(station.home().current_assembly.has_value());

    scanner.type("jb12c34567");
    ASSERT_TRUE(station.frames_until([&] { return station.home().current_assembly.has_value(); }));
    ASSERT_EQ(companion.reports().size(), 1u);
    EXPECT_EQ(companion.reports()[0]["battery"], "JB12C34567");
    EXPECT_FALSE(shows("***BAD***"));
    EXPECT_TRUE(jobs_reach(2));
}

TEST_F(Station, RefusedReportPrintsNothingAndTheNextScansPairThreeSecondsLater) {
    companion.status = 500;
    select("K", "model:2");
    scanner.type("98z76y54321");
    ASSERT_TRUE(station.frames_until([&] { return errors() == 1; }));
    EXPECT_EQ(logs->count_containing("ERROR|" + std::string(kBackground) +
                                     "|BatteryBinder errored out: Attempting to submit battery "
                                     "assignment to zorbin-companion"),
              1u);
    ASSERT_EQ(companion.reports().size(), 1u);
    station.frames_for(500ms);
    EXPECT_FALSE(station.home().current_assembly.has_value());
    EXPECT_FALSE(station.painted(tabs::kDarkGreen));
    EXPECT_TRUE(cupsd.spooled_job_ids().empty());

    // The board is lost with the refused report: the operator scans it again.
    companion.status = 200;
    scanner.type("98z76y54321");
    ASSERT_TRUE(station.frames_until([&] { return station.home().current_assembly.has_value(); }));
    EXPECT_EQ(companion.reports().size(), 2u);
    ASSERT_TRUE(jobs_reach(2));
    for (int id : cupsd.spooled_job_ids()) expect_label(id, "K03ABCDEFGHIJ");
    EXPECT_EQ(errors(), 1u);
}

TEST_F(Station, PrintServerDownStillReportsAndPrintsAgainOnceBack) {
    cupsd.stop();
    select("Ring", "size:7");
    scanner.type("12a34b56789");
    scanner.type("jb12c34567");
    ASSERT_TRUE(station.frames_until([&] { return station.home().current_assembly.has_value(); }));
    EXPECT_TRUE(station.painted(tabs::kDarkGreen));
    EXPECT_EQ(companion.reports().size(), 1u);

    const std::string printing_failed =
        "ERROR|" + std::string(kBackground) + "|BarcodePrinter errored out: Printing barcode";
    ASSERT_TRUE(station.frames_until([&] { return logs->count_containing(printing_failed) == 1; }));
    // The second copy of the request is not tried, so the failure is logged once.
    station.frames_for(4s);
    EXPECT_EQ(logs->count_containing(printing_failed), 1u);
    EXPECT_EQ(errors(), 1u);

    cupsd.start();
    scanner.type("12a34b56790");
    scanner.type("jb12c34568");
    ASSERT_TRUE(jobs_reach(2));
    station.frames_for(700ms);
    ASSERT_EQ(cupsd.spooled_job_ids().size(), 2u);
    for (int id : cupsd.spooled_job_ids()) expect_label(id, "R07KLMNOPQRST");
    EXPECT_EQ(companion.reports().size(), 2u);
    EXPECT_EQ(errors(), 1u);
}

TEST_F(Station, ScannerRemovedMidScanIsTakenAgainWhenBack) {
    select("Ring", "size:7");
    const fs::path node = scanner.node();
    scanner.type("12a34", false);
    scanner.unplug();
    const std::string removed = "ERROR|" + std::string(kBackground) +
                                "|BarcodeScanner errored out: Selected barcode scanner ('" +
                                node.string() +
                                "') has been removed. Waiting for new scanner to be detected...";
    ASSERT_TRUE(station.frames_until([&] { return logs->count(removed) == 1; }));
    const std::string not_found = "ERROR|" + std::string(kBackground) +
                                  "|BarcodeScanner errored out: Opening scanning device";
    ASSERT_TRUE(station.frames_until([&] { return logs->count_containing(not_found) == 1; }, 6s));

    scanner.plug();
    scanner.type("12a34b56789");
    scanner.type("jb12c34567");
    ASSERT_TRUE(
        station.frames_until([&] { return station.home().current_assembly.has_value(); }, 8s));
    // The half-typed barcode went with the removed device.
    EXPECT_EQ(paths().front(), "GET /serial_mapping/12A34B56789");
    EXPECT_EQ(companion.reports().size(), 1u);
    EXPECT_TRUE(jobs_reach(2));
    EXPECT_EQ(errors(), 2u);
}

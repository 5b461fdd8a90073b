// What the operator sees is what happened, on the real program in a window on an X server of the
// test's own: a loopback companion service and print server, and a scanner whose key events come
// through a FIFO. Each case ends as the operator must see it: the notes as badges on screen, the
// health as the figures' file shows it, the log's lines once.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabs/history_view.hpp"
#include "tabs/home_view.hpp"

#include "support/fake_ipp_server.hpp"
#include "support/files.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/shell.hpp"
#include "support/tcp_proxy.hpp"

#include "support/real_station.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

class StationNotices : public support::RealStationTest {
  protected:
    // Starts the program with `product` selected, against the given print server.
    void start(const std::string& product, const support::FakeIppServer& printer,
               const std::string& tmpdir = "") {
        Settings more;
        if (!tmpdir.empty()) more["TMPDIR"] = tmpdir;
        RealStationTest::start(PELLION_BINARY, printer_at(printer.port()), product,
                               std::move(more));
    }
    bool badge_shown(std::chrono::milliseconds limit = 5s) {
        return support::eventually([&] { return pixels_of(tabs::kBadgeFill) > 100; }, limit);
    }
};

// Links planted as the figures' old temporary file and as the label file: their target is never
// written, and the figures and the labels are published all the same. A temporary file a crash
// left is cleared at start.
TEST_F(StationNotices, PlantedLinksAreNeverWrittenThrough) {
    const fs::path victim = dir / "journal-of-the-operator";
    support::write_file(victim, "the operator's own");
    fs::create_directories(dir / "metrics");
    fs::create_directories(dir / "tmp");
    fs::create_symlink(victim, dir / "metrics" / "pellion.prom.tmp");
    fs::create_symlink(victim, dir / "tmp" / "orvit_pcb_serial_barcode.pdf");
    support::write_file(dir / "metrics" / "pellion.prom.tmp-0123456789abcdef", "half a fi");
    support::FakeIppServer printer;
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start("K03", printer, (dir / "tmp").string());
    scanner.type("98z76y54321");
    ASSERT_TRUE(support::eventually(
        [&] {
            int jobs = 0;
            for (const auto& r : printer.received())
                jobs += ippGetOperation(r.ipp.get()) == IPP_OP_PRINT_JOB;
            return jobs == 2;
        },
        10s))
        << "both labels printed";
    EXPECT_TRUE(support::eventually([&] { return figures_say("printer", "ready"); }, 5s))
        << "figures published";
    EXPECT_EQ(support::read_file(victim), "the operator's own");
    EXPECT_TRUE(fs::is_symlink(dir / "metrics" / "pellion.prom.tmp"));
    EXPECT_FALSE(fs::exists(dir / "metrics" / "pellion.prom.tmp-0123456789abcdef"));
    EXPECT_EQ(logged("Label file "), 1u) << "one warning for the planted label file";
    close();
    EXPECT_EQ(support::read_file(victim), "the operator's own");
}

TEST_F(StationNotices, RefusedReportIsABadgeAndTheCompanionRefusingUntilATwoHundred) {
    support::FakeIppServer printer;
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    companion->status = 500;
    start("K03", printer);
    EXPECT_FALSE(badge_shown(300ms));
    scanner.type("98z76y54321");
    ASSERT_TRUE(logged_within("Companion refusing: Failed to submit battery assignment", 1));
    EXPECT_TRUE(badge_shown()) << "the \"Not reported\" note";
    EXPECT_TRUE(support::eventually([&] { return figures_say("companion", "refusing"); }, 3s));

    companion->status = 200;
    // After the manager's 3 s pause.
    std::this_thread::sleep_for(3500ms);
    scanner.type("98z76y54321");
    // Ready after the first scan's mapping, and again after this one's.
    ASSERT_TRUE(logged_within("Companion ready", 2));
    EXPECT_TRUE(support::eventually([&] { return figures_say("companion", "ready"); }, 3s));
    EXPECT_EQ(logged("Companion refusing: "), 1u);
    close();
}

// A label's QR code scanned while History is open: the real program looks its product serial
// up there (its row marked, the window still on History) and reports and prints nothing.
TEST_F(StationNotices, ALabelScannedWhileHistoryIsOpenFindsItsRow) {
    support::FakeIppServer printer;
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start("K03", printer);
    scanner.type("98z76y54321");
    ASSERT_TRUE(support::eventually([&] { return printer.count(IPP_OP_PRINT_JOB) == 2; }, 5s));
    ASSERT_TRUE(logged_within("Decoded PCB serial number", 1));
    const std::size_t reports = companion->reports().size();

    // The tabs are the first two blue runs along a row above their titles.
    std::vector<std::pair<int, int>> tabs;
    ASSERT_TRUE(support::eventually([&] {
        const support::WindowImage image = support::grab_window(display, window);
        tabs.clear();
        for (int x = 0; !image.empty() && x < image.width; ++x) {
            const auto blue = [&](int at) {
                const std::uint32_t p = image.at(at, 15);
                return static_cast<int>(p & 0xff) > static_cast<int>((p >> 16) & 0xff) + 40;
            };
            if (!blue(x)) continue;
            const int begin = x;
            while (x < image.width && blue(x)) ++x;
            tabs.emplace_back(begin, x);
        }
        return tabs.size() >= 2;
    }));
    ASSERT_TRUE(support::click_at(server.name(), window, (tabs[1].first + tabs[1].second) / 2, 15));
    std::this_thread::sleep_for(500ms);  // the tab is drawn and tells the scanner so

    scanner.type("k03abcdefghij");
    ASSERT_TRUE(logged_within("Looking up product serial K03ABCDEFGHIJ in History", 1));
    EXPECT_TRUE(support::eventually([&] { return pixels_of(tabs::kFoundRow) > 200; }, 5s))
        << "the row it found is marked";
    std::this_thread::sleep_for(1s);
    EXPECT_GT(pixels_of(tabs::kFoundRow), 200) << "the window stays on History";
    EXPECT_EQ(logged("Ignoring invalid barcode"), 0u);
    EXPECT_EQ(companion->reports().size(), reports);
    EXPECT_EQ(printer.count(IPP_OP_PRINT_JOB), 2);
    close();
}

TEST_F(StationNotices, ReportThatCannotBeDeliveredIsABadge) {
    support::FakeIppServer printer;
    companion->map("11A11A11111", "R07ABCDEFGHIJ");
    start("R07", printer);
    scanner.type("11a11a11111");
    ASSERT_TRUE(logged_within("Sending PCB up the stack", 1));
    companion.reset();
    scanner.type("jb12c34567");
    ASSERT_TRUE(logged_within("Companion unreachable: ", 1));
    EXPECT_TRUE(badge_shown()) << "the \"Not reported: companion unreachable\" note";
    close();
}

// The read-back is for the log: both copies are sent and count as printed.
TEST_F(StationNotices, FailedReadBackCostsNoLabel) {
    support::FakeIppServer printer(support::fail_on(IPP_OP_GET_JOB_ATTRIBUTES));
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start("K03", printer);
    scanner.type("98z76y54321");
    ASSERT_TRUE(logged_within("Request print job attributes: HTTP status 500", 2));
    int jobs = 0;
    for (const auto& r : printer.received())
        jobs += ippGetOperation(r.ipp.get()) == IPP_OP_PRINT_JOB;
    EXPECT_EQ(jobs, 2);
    EXPECT_EQ(logged("Printer failing"), 0u);
    EXPECT_FALSE(badge_shown(500ms)) << "no note: the labels printed";
    close();
}

// A print server that takes 6 s to refuse the job: not answering meanwhile, and the note on the
// previous block once the assembly was archived.
TEST_F(StationNotices, LateLabelFailureIsShownOnThePreviousAssembly) {
    support::FakeIppServer printer(support::refuse_first_job_after(6s));
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start("K03", printer);
    scanner.type("98z76y54321");
    ASSERT_TRUE(logged_within("Printer not answering: no answer for 5 s", 1, 7s));
    EXPECT_TRUE(support::eventually([&] { return figures_say("printer", "not_answering"); }, 2s));
    ASSERT_TRUE(logged_within("Printer failing: ", 1, 5s));
    // Archived after 4 s: the note now stands on the previous block.
    EXPECT_TRUE(badge_shown());
    EXPECT_GE(logged("Assembly data last updated at"), 1u);
    close();
}

TEST_F(StationNotices, CompanionThatAnswersAfterEightSecondsIsNotAnsweringMeanwhile) {
    support::FakeIppServer printer;
    companion->answer_mapping([](const std::string&) {
        std::this_thread::sleep_for(8s);
        return std::make_pair(200, std::string("K03ABCDEFGHIJ"));
    });
    start("K03", printer);
    scanner.type("98z76y54321");
    const auto typed = std::chrono::steady_clock::now();
    ASSERT_TRUE(support::eventually([&] { return figures_say("companion", "not_answering"); }, 8s));
    EXPECT_LE(std::chrono::steady_clock::now() - typed, 6500ms);
    ASSERT_TRUE(logged_within("Companion answered after 8 s", 1, 5s));
    EXPECT_TRUE(support::eventually([&] { return figures_say("companion", "ready"); }, 3s));
    close();
}

// A failed mapping ends the scan cycle; the scanner stays grabbed through the pause and the
// restart, and is released only when the station closes.
TEST_F(StationNotices, ScannerStaysGrabbedAcrossACompanionFailure) {
    support::FakeIppServer printer;
    companion->answer_mapping(503, "");
    start("K03", printer);
    scanner.type("98z76y54321");
    ASSERT_TRUE(logged_within("BarcodeScanner errored out", 1));
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    // Typed during the pause: read by the next cycle, not by another window.
    scanner.type("98z76y54321");
    ASSERT_TRUE(logged_within("Sending PCB up the stack", 1, 6s));
    EXPECT_EQ(logged("Scanner FIFO opened"), 1u);
    EXPECT_EQ(logged("Scanner FIFO released"), 0u);
    close();
    EXPECT_EQ(logged("Scanner FIFO released"), 1u);
}

TEST_F(StationNotices, DroppedEventsDropTheHalfTypedBarcode) {
    support::FakeIppServer printer;
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start("K03", printer);
    scanner.type("12a3", false);
    scanner.drop_events();
    scanner.type("98z76y54321");
    ASSERT_TRUE(logged_within("Decoded PCB serial number: Pcb { ser: \"98Z76Y54321\" }", 1));
    EXPECT_EQ(logged("Received SYNC status"), 1u);
    EXPECT_EQ(logged("Ignoring invalid barcode"), 0u);
    close();
}

}  // namespace

// A printer out of labels while an assembly's labels are printed, end to end on the real
// program against the real print server: the health line says so (the log and the figures),
// the Home tab's "labels waiting" note shows, the record and the export say the copies wait at
// the printer; once labels are loaded the jobs print and all of it clears by itself.
TEST_F(StationNotices, OutOfLabelsWaitsAtThePrinterAndClearsOnceTheJobsPrint) {
    support::PrivateCupsd cupsd(false);
    support::TempDir control;
    cupsd.add_test_printer_queue(support::PrivateCupsd::kQueue, control.path());
    support::write_file(control / "hold", "media-empty-error\n");
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    RealStationTest::start(PELLION_BINARY, cupsd.printer_uri(), "K03");
    const auto copies_in = [&](const std::string& job_state) {
        const auto out =
            support::run("sqlite3 " + (state() / "journal.sqlite3").string() +
                         " \"SELECT COUNT(*) FROM copies WHERE job_state = '" + job_state + "'\"");
        return out.out == "2\n";
    };
    const auto exported_waiting = [&] {
        support::ChildProcess exporter(
            PELLION_BINARY, {{"PELLION_STATE_DIR", state().string()}, {"DISPLAY", std::nullopt}},
            dir.path(), {"--export-journal"});
        EXPECT_EQ(exporter.wait_for_exit(20s), 0) << exporter.stderr_text();
        const auto rows = support::lines_of(exporter.stdout_text());
        return rows.size() == 2 && rows[0].ends_with(",labels_waiting,labels_accepted\r")
                   ? rows[1]
                   : std::string();
    };

    scanner.type("98z76y54321");
    EXPECT_TRUE(logged_within("Printer out_of_labels", 1, 15s)) << cupsd.error_log();
    EXPECT_TRUE(support::eventually([&] { return figures_say("printer", "out_of_labels"); }, 10s));
    EXPECT_TRUE(logged_within("waiting at the printer: printer out of labels", 1, 15s));
    EXPECT_TRUE(badge_shown(10s)) << "the \"labels waiting\" note";
    EXPECT_TRUE(support::eventually([&] { return copies_in("waiting"); }, 10s));
    EXPECT_TRUE(exported_waiting().ends_with(",2,0,1 2,,2,0\r")) << exported_waiting();

    support::write_file(control / "go", "");
    EXPECT_TRUE(support::eventually([&] { return copies_in("completed"); }, 20s))
        << cupsd.error_log();
    EXPECT_TRUE(support::eventually([&] { return figures_say("printer", "ready"); }, 10s));
    EXPECT_TRUE(support::eventually([&] { return pixels_of(tabs::kBadgeFill) == 0; }, 5s))
        << "the note clears by itself";
    EXPECT_TRUE(exported_waiting().ends_with(",2,2,1 2,,0,0\r")) << exported_waiting();
    close();
}

// Jobs still at a jammed printer when the station closes, aborted there before the next start:
// the next start asks about them and offers those labels, on the real program.
TEST_F(StationNotices, JobsAbortedAtThePrinterWhileTheStationWasClosedAreOwedAtTheNextStart) {
    support::PrivateCupsd cupsd(false);
    support::TempDir control;
    cupsd.add_test_printer_queue(support::PrivateCupsd::kQueue, control.path());
    support::write_file(control / "hold", "media-jam-error\n");
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    RealStationTest::start(PELLION_BINARY, cupsd.printer_uri(), "K03");
    scanner.type("98z76y54321");
    EXPECT_TRUE(logged_within("waiting at the printer: printer jammed", 1, 15s))
        << cupsd.error_log();
    close();

    support::write_file(control / "abort", "");
    RealStationTest::start(PELLION_BINARY, cupsd.printer_uri(), "K03");
    EXPECT_TRUE(logged_within("Asking the print server about 2 labels still at the printer", 1));
    EXPECT_TRUE(logged_within("2 labels not printed before the restart", 1, 20s))
        << cupsd.error_log();
    EXPECT_TRUE(badge_shown()) << "the notice offers them";
    close();
}

// The station killed while a copy's answer is held on its way back (the print server made the
// job): the next start finds the job, puts it on record and follows it to its end, and offers
// only the copy that never reached the print server.
TEST_F(StationNotices, AJobMadeWhileItsAnswerWasHeldIsFoundAndFollowedAfterAKill) {
    support::PrivateCupsd cupsd;
    support::TcpProxy proxy("127.0.0.1", cupsd.port());
    proxy.hold_answer_once("%PDF-");
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    RealStationTest::start(PELLION_BINARY, printer_at(proxy.port()), "K03");
    scanner.type("98z76y54321");
    ASSERT_TRUE(proxy.wait_held(1, 15s));
    ASSERT_TRUE(support::eventually([&] { return cupsd.spooled_job_ids().size() == 1; }, 10s))
        << "the print server made the job";
    const int job = cupsd.spooled_job_ids().front();
    ::kill(pid(), SIGKILL);
    ASSERT_EQ(station->wait_for_exit(5s), std::optional<int>(128 + SIGKILL));
    proxy.release();

    RealStationTest::start(PELLION_BINARY, cupsd.printer_uri(), "K03");
    EXPECT_TRUE(logged_within(
        fmt::format("taken by the print server before the restart (job {})", job), 1, 10s));
    const auto state_of_copies = [&] {
        return support::run("sqlite3 " + (state() / "journal.sqlite3").string() +
                            " \"SELECT group_concat(copy_index || ':' || job_id || ':' || state, "
                            "' ') FROM copies\"")
            .out;
    };
    EXPECT_TRUE(support::eventually(
        [&] { return state_of_copies().find(fmt::format("1:{}:printed", job)) == 0; }, 10s))
        << state_of_copies();
    EXPECT_TRUE(logged_within("1 label not printed before the restart", 1, 10s));
    EXPECT_TRUE(badge_shown()) << "the notice offers the copy never sent";
    close();
}

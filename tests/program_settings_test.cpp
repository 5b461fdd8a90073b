// The real program takes its peers from its settings: a companion service and a print queue of
// another name on other ports, a scanner of another model, and a setting that does not parse,
// which turns its peer off while the rest of the station works.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_companion.hpp"
#include "support/fifo_scanner.hpp"
#include "support/files.hpp"
#include "support/launcher.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include "support/product_buttons.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace support = pellion::testing;

namespace {

class StationSettings : public ::testing::Test {
  protected:
    StationSettings() {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        fs::create_directories(dir / "metrics");
    }
    ~StationSettings() override {
        if (display) XCloseDisplay(display);
    }

    // Starts `program` with `settings`, waits for its window and selects `product` there (a
    // serial prefix such as "K03"; empty: none).
    void start(const char* program, std::map<std::string, std::optional<std::string>> settings,
               const std::string& product = "", std::vector<std::string> args = {}) {
        ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
        settings["DISPLAY"] = server.name();
        settings["PELLION_LOG_DIR"] = (dir / "logs").string();
        settings["PELLION_METRICS_DIR"] = (dir / "metrics").string();
        settings["PELLION_COMPANION_URL"] = companion.base_url();
        settings["PELLION_SCANNER_DIR"] = (dir / "input").string();
        station.emplace(program, settings, dir.path(), std::move(args));
        display = XOpenDisplay(server.name().c_str());
        ASSERT_TRUE(display);
        window = support::wait_for_window(display, "Pellion", station->pid());
        ASSERT_TRUE(window) << station->stderr_text();
        if (product.empty()) return;
        ASSERT_TRUE(support::select_product(server.name(), display, window, product));
    }
    // Starts the station as the desktop's menu does, through the launcher, with `file` as the
    // settings file and nothing of the printer's or the scanner's set in the environment.
    void launch(const std::string& file, const std::string& product = "") {
        support::write_file(dir / "settings", file);
        const auto launcher = support::write_launcher(dir.path(), PELLION_BINARY);
        std::map<std::string, std::optional<std::string>> settings{
            {"PELLION_SETTINGS_FILE", (dir / "settings").string()},
            {"PELLION_PRINTER_URI", std::nullopt},
            {"PELLION_SCANNER", std::nullopt},
            {"PELLION_FROM_FILE", std::nullopt}};
        // The launcher ends in our program by exec: it keeps the preload the test runs with.
        if (const char* preload = std::getenv("LD_PRELOAD")) settings["LD_PRELOAD"] = preload;
        start("/bin/sh", std::move(settings), product, {launcher.string()});
    }
    bool logged(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return support::eventually(
            [&] {
                return support::read_file(dir / "logs" / "pellion.log").find(text) !=
                       std::string::npos;
            },
            limit);
    }
    bool figures_say(const std::string& peer, const std::string& state) {
        return support::eventually(
            [&] {
                return support::read_file(dir / "metrics" / "pellion.prom")
                           .find("pellion_peer_state{peer=\"" + peer + "\",state=\"" + state +
                                 "\"} 1") != std::string::npos;
            },
            5s);
    }
    void close() {
        EXPECT_EQ(support::close_station(display, window, *station), std::optional<int>(0))
            << station->stderr_text();
    }

    support::TempDir dir;
    support::PrivateDisplay server{dir / "x", "1280x800x24"};
    support::FakeCompanion companion;
    std::optional<support::ChildProcess> station;
    Display* display = nullptr;
    Window window = 0;
};

// Another scanner model, a queue of another name and the companion on another port: one
// assembly goes all the way, its two labels into that queue.
TEST_F(StationSettings, AssemblyThroughTheQueueAndPeersTheSettingsName) {
    support::PrivateCupsd cupsd(false);
    cupsd.add_raw_queue("QL-800-2");
    // The default model's name on an entry that is no device: the setting must pass it by.
    support::write_file(dir / "input" / "usb-ADESSO_NuScan-event-kbd", "");
    support::FifoScanner scanner(dir / "input", "usb-Honeywell_Voyager_1200g-event-kbd");
    ASSERT_TRUE(scanner.ok());
    companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
    start(PELLION_BINARY,
          {{"PELLION_PRINTER_URI", cupsd.printer_uri("QL-800-2")},
           {"PELLION_SCANNER", "usb-Honeywell_Voyager"}},
          "K03");
    ASSERT_TRUE(logged("Scanner FIFO opened")) << station->stderr_text();
    scanner.type("98z76y54321");
    EXPECT_TRUE(support::eventually([&] { return cupsd.spooled_job_ids().size() == 2; }, 15s))
        << "both labels in QL-800-2";
    EXPECT_TRUE(figures_say("printer", "ready"));
    EXPECT_TRUE(figures_say("companion", "ready"));
    EXPECT_TRUE(
        logged("Setting PELLION_PRINTER_URI=" + cupsd.printer_uri("QL-800-2") + " (environment)"));
    close();
}

// A printer setting that does not parse: the window opens, the printer is off with its health
// entry saying which setting, and the scanner and the companion work on.
TEST_F(StationSettings, MalformedPrinterSettingTurnsThePrinterOffAndNothingElse) {
    support::FifoScanner scanner(dir / "input");
    ASSERT_TRUE(scanner.ok());
    companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
    start(PELLION_BINARY, {{"PELLION_PRINTER_URI", "ipp://127.0.0.1:631/printers/QL/800"}});
    EXPECT_TRUE(
        logged("Printer: bad setting PELLION_PRINTER_URI: PELLION_PRINTER_URI="
               "\"ipp://127.0.0.1:631/printers/QL/800\""));
    EXPECT_TRUE(figures_say("printer", "bad_setting"));
    ASSERT_TRUE(logged("Scanner FIFO opened"));
    EXPECT_TRUE(figures_say("scanner", "ready"));
    // No product is selected: the board is mapped and shown, nothing more.
    scanner.type("98z76y54321");
    EXPECT_TRUE(figures_say("companion", "ready"));
    EXPECT_TRUE(figures_say("printer", "bad_setting")) << "the queue watch changes nothing";
    close();
}

// The settings file as administrators write it, through the launcher: an export line names
// the second queue, and the labels go there.
TEST_F(StationSettings, AnExportLineOfTheSettingsFileNamesTheQueue) {
    support::PrivateCupsd cupsd(false);
    cupsd.add_raw_queue("QL-800-2");
    support::FifoScanner scanner(dir / "input");
    ASSERT_TRUE(scanner.ok());
    companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
    launch("# the second label printer\nexport PELLION_PRINTER_URI=" +
               cupsd.printer_uri("QL-800-2") + "  # hall 2\r\n",
           "K03");
    ASSERT_TRUE(logged("Scanner FIFO opened")) << station->stderr_text();
    scanner.type("98z76y54321");
    EXPECT_TRUE(support::eventually([&] { return cupsd.spooled_job_ids().size() == 2; }, 15s))
        << "both labels in QL-800-2";
    EXPECT_TRUE(logged("Setting PELLION_PRINTER_URI=" + cupsd.printer_uri("QL-800-2") + " (file)"));
    close();
}

// A line of the settings file that is not a setting as the file may hold one: the window opens,
// the printer is off with its health entry naming the setting, and the log names the file's
// line, also where nobody reads the launcher's standard error.
TEST_F(StationSettings, AMalformedLineOfTheSettingsFileTurnsItsPeerOff) {
    support::FifoScanner scanner(dir / "input");
    ASSERT_TRUE(scanner.ok());
    launch(
        "PELLION_SHIFTS=07:00,15:00,23:00\nPELLION_PRINTER_URI = "
        "ipp://127.0.0.1:631/printers/QL-800-2\n"
        "touch " +
        (dir / "ran").string() + "\n");
    const std::string place = (dir / "settings").string() + ":2";
    EXPECT_TRUE(logged("Printer: bad setting PELLION_PRINTER_URI: " + place + ": not NAME=value"))
        << station->stderr_text();
    EXPECT_TRUE(
        logged("not NAME=value: \"PELLION_PRINTER_URI = ipp://127.0.0.1:631/printers/QL-800-2\""));
    EXPECT_TRUE(
        logged("Settings file: " + (dir / "settings").string() + ":3: not a setting, ignored"));
    EXPECT_TRUE(figures_say("printer", "bad_setting"));
    ASSERT_TRUE(logged("Scanner FIFO opened"));
    EXPECT_TRUE(logged("Setting PELLION_SHIFTS=07:00,15:00,23:00 (file)"));
    EXPECT_FALSE(fs::exists(dir / "ran"));
    close();
}

// A scanner the plant named that is not plugged in is never replaced by the entry that is (here
// standing for the operator's keyboard): nothing is taken from that one, the health line says
// the scanner is missing and why, and the named scanner is taken once it is plugged in.
TEST_F(StationSettings, ANamedScannerThatIsNotPluggedInIsNeverReplaced) {
    support::FifoScanner keyboard(dir / "input", "usb-Cherry_Keyboard-event-kbd");
    ASSERT_TRUE(keyboard.ok());
    companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
    // A print server where none answers: never the machine's own.
    start(PELLION_BINARY, {{"PELLION_SCANNER", "usb-Zebra_DS2208"},
                           {"PELLION_PRINTER_URI", "http://127.0.0.1:1/printers/QL-800"}});
    EXPECT_TRUE(logged("Scanner missing: ")) << station->stderr_text();
    EXPECT_TRUE(logged("no entry under " + (dir / "input").string() +
                       " matches PELLION_SCANNER=usb-Zebra_DS2208"));
    EXPECT_TRUE(figures_say("scanner", "missing"));
    // Typed on the keyboard while the scanner is missing: the station must not read it.
    keyboard.type("98z76y54321");

    support::FifoScanner zebra(dir / "input", "usb-Zebra_DS2208-event-kbd");
    ASSERT_TRUE(zebra.ok());
    ASSERT_TRUE(logged("Scanner FIFO opened", 15s)) << "taken at the next look, 3 s on";
    EXPECT_TRUE(figures_say("scanner", "ready"));
    zebra.type("98z76y54321");
    EXPECT_TRUE(support::eventually([&] { return companion.requests().size() == 1; }, 10s));
    EXPECT_EQ(companion.requests().size(), 1u) << "a scan was taken from the keyboard";
    EXPECT_EQ(support::read_file(dir / "logs" / "pellion.log").find("Falling back"),
              std::string::npos);
    close();
}

}  // namespace

#pragma once

// The real program in a window on an X server of the test's own, against a loopback companion
// service and the print server the test names, with a scanner whose key events come through a
// FIFO. A product is selected by clicking its buttons in the window, as the operator does. Its
// log, figures and state folder are the test's; a test may start it several times in a row on
// the same state. Include this header after gtest and the program's own headers: it includes
// Xlib.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_companion.hpp"
#include "support/fifo_scanner.hpp"
#include "support/files.hpp"
#include "support/polling.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include "support/product_buttons.hpp"

namespace pellion::testing {

class RealStationTest : public ::testing::Test {
  protected:
    using Settings = std::map<std::string, std::optional<std::string>>;

    RealStationTest() {
        companion.emplace();
        fs::create_directories(dir / "metrics");
        // A failed screenshot (a window not shown yet) is a null image, not the end of the
        // test process with the program left running.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~RealStationTest() override {
        if (display) XCloseDisplay(display);
    }

    // Starts `program` on `printer_uri` with `more` settings, waits for its window and its
    // scanner, and selects `product` (a serial prefix such as "K03"; empty: none) in the window.
    void start(const std::string& program, const std::string& printer_uri,
               const std::string& product = "", Settings more = {}) {
        ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
        ASSERT_TRUE(scanner.ok());
        Settings env{{"DISPLAY", server.name()},
                     {"PELLION_LOG_DIR", (dir / "logs").string()},
                     {"PELLION_METRICS_DIR", (dir / "metrics").string()},
                     {"PELLION_STATE_DIR", state().string()},
                     {"PELLION_COMPANION_URL", companion->base_url()},
                     {"PELLION_PRINTER_URI", printer_uri},
                     {"PELLION_SCANNER_DIR", (dir / "input").string()}};
        for (auto& [key, value] : more) env[key] = std::move(value);
        const std::size_t scanners = logged("Scanner FIFO opened");
        if (display) XCloseDisplay(display);
        station.emplace(program, env, dir.path());
        display = XOpenDisplay(server.name().c_str());
        ASSERT_TRUE(display);
        window = wait_for_window(display, "Pellion", station->pid());
        ASSERT_TRUE(window) << station->stderr_text();
        ASSERT_TRUE(eventually([&] { return !grab_window(display, window).empty(); }, 5s));
        ASSERT_TRUE(logged_within("Scanner FIFO opened", scanners + 1, 10s));
        if (!product.empty()) {
            ASSERT_TRUE(select_product(server.name(), display, window, product));
        }
    }
    // The address of the print server on loopback `port`.
    static std::string printer_at(int port) {
        return "http://127.0.0.1:" + std::to_string(port) + "/printers/QL-800";
    }

    fs::path state() const { return dir / "state"; }
    pid_t pid() const { return station->pid(); }

    std::size_t logged(const std::string& text) {
        const std::string log = read_file(dir / "logs" / "pellion.log");
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + text.size()))
            ++count;
        return count;
    }
    bool logged_within(const std::string& text, std::size_t times,
                       std::chrono::milliseconds limit = 8s) {
        return eventually([&] { return logged(text) >= times; }, limit);
    }
    // The peer's state in the figures' file is `state`.
    bool figures_say(const std::string& peer, const std::string& state) {
        const std::string text = read_file(dir / "metrics" / "pellion.prom");
        return text.find("pellion_peer_state{peer=\"" + peer + "\",state=\"" + state + "\"} 1") !=
               std::string::npos;
    }
    // Pixels of the window in `colour` (an ImGui colour, IM_COL32); -1 while it is not shown.
    int pixels_of(std::uint32_t colour) {
        const WindowImage image = grab_window(display, window);
        if (image.empty()) return -1;
        return image.count(rgb_of_imgui(colour));
    }
    void close() {
        EXPECT_EQ(close_station(display, window, *station), std::optional<int>(0))
            << station->stderr_text();
    }

    TempDir dir;
    PrivateDisplay server{dir / "x", "1280x800x24"};
    FifoScanner scanner{dir / "input"};
    std::optional<FakeCompanion> companion;
    std::optional<ChildProcess> station;
    Display* display = nullptr;
    Window window = 0;
};

}  // namespace pellion::testing

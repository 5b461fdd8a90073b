// The real station binary and its seat: a second start raises the running station's window and
// leaves, and a lock left by a killed station is taken over.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/polling.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// Xlib's macros clash with gtest's names: include it last.
#include "support/x_display.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellion::testing::ChildProcess;
using pellion::testing::eventually;
using pellion::testing::find_window_of;
using pellion::testing::lines_of;
using pellion::testing::message_of;
using pellion::testing::PrivateDisplay;
using pellion::testing::read_file;
using pellion::testing::send_delete_window;
using pellion::testing::TempDir;

namespace {

std::size_t count_messages(const std::vector<std::string>& lines, const std::string& message) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return message_of(l) == message; }));
}

// How many top-level windows of the display are named `name`.
int windows_named(Display* display, const std::string& name) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return 0;
    int found = 0;
    for (unsigned i = 0; i < count; ++i) {
        char* window_name = nullptr;
        if (XFetchName(display, children[i], &window_name) && window_name) {
            if (name == window_name) ++found;
            XFree(window_name);
        }
    }
    if (children) XFree(children);
    return found;
}

Window focused(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

// One seat: an X server, a state folder (with the lock) and a log folder of its own. Every
// station started here shares them, as two starts by one operator would.
class Seat : public ::testing::Test {
  protected:
    Seat() : server_(dir_ / "x", "1024x768x24") {}
    void SetUp() override {
        ASSERT_FALSE(server_.name().empty()) << "Xvfb did not start";
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        display_ = XOpenDisplay(server_.name().c_str());
        ASSERT_TRUE(display_);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }

    // Output goes to the folder `name`.
    ChildProcess start(const std::string& name) {
        fs::create_directories(dir_ / name);
        std::map<std::string, std::optional<std::string>> extra;
        extra["DISPLAY"] = server_.name();
        extra["PELLION_LOG_DIR"] = log_dir().string();
        extra["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
        extra["PELLION_STATE_DIR"] = (dir_ / "state").string();
        return ChildProcess(PELLION_BINARY, extra, dir_ / name);
    }

    Window window_of(const ChildProcess& station) {
        Window window = 0;
        for (int i = 0; i < 200 && !window; ++i) {
            window = find_window_of(display_, DefaultRootWindow(display_), station.pid());
            if (!window) std::this_thread::sleep_for(50ms);
        }
        return window;
    }

    fs::path log_dir() const { return dir_ / "logs"; }
    fs::path lock_file() const { return dir_ / "state" / "pellion.lock"; }
    std::vector<std::string> log_lines() const {
        return lines_of(read_file(log_dir() / "pellion.log"));
    }

    TempDir dir_;
    PrivateDisplay server_;
    Display* display_ = nullptr;
};

}  // namespace

TEST_F(Seat, SecondStartRaisesTheRunningWindowAndLeaves) {
    ChildProcess first = start("first");
    const Window station = window_of(first);
    ASSERT_TRUE(station) << first.stderr_text();
    EXPECT_EQ(read_file(lock_file()), std::to_string(first.pid()) + "\n");

    // Another window takes the focus, as when the operator has switched to something else.
    Window other =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
    XMapRaised(display_, other);
    XSync(display_, False);
    ASSERT_TRUE(eventually(
        [&] {
            XSetInputFocus(display_, other, RevertToParent, CurrentTime);
            XSync(display_, False);
            return focused(display_) == other;
        },
        5s));

    ChildProcess second = start("second");
    auto status = second.wait_for_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(second.stderr_text(),
              "Pellion is already running (process " + std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(second.stdout_text(), "") << "the second start logged";

    EXPECT_TRUE(eventually(
        [&] {
            XSync(display_, False);
            return focused(display_) == station;
        },
        5s))
        << "the running station's window was not raised";
    EXPECT_EQ(windows_named(display_, "Pellion"), 1);
    EXPECT_FALSE(first.wait_for_exit(0ms)) << "the running station ended";

    send_delete_window(display_, station);
    ASSERT_EQ(first.wait_for_exit(5s), std::optional<int>(0)) << first.stderr_text();
    // One process wrote the log: one banner, and the raise it was asked for.
    const auto lines = log_lines();
    EXPECT_EQ(count_messages(lines, "Welcome to the Pellion!"), 1u);
    EXPECT_EQ(count_messages(lines, "Another start of Pellion was refused; raising the window"),
              1u);
    EXPECT_EQ(count_messages(lines, "Exiting background thread now."), 1u);
}

TEST_F(Seat, LockOfAKilledStationIsTakenOver) {
    ChildProcess killed = start("killed");
    ASSERT_TRUE(window_of(killed)) << killed.stderr_text();
    ::kill(killed.pid(), SIGKILL);
    ASSERT_TRUE(killed.wait_for_exit(5s));
    ASSERT_EQ(read_file(lock_file()), std::to_string(killed.pid()) + "\n") << "the file stays";

    ChildProcess next = start("next");
    const Window window = window_of(next);
    ASSERT_TRUE(window) << next.stderr_text();
    EXPECT_EQ(read_file(lock_file()), std::to_string(next.pid()) + "\n");
    send_delete_window(display_, window);
    EXPECT_EQ(next.wait_for_exit(5s), std::optional<int>(0)) << next.stderr_text();
}

// The real station binary: start-up, the window under X, a clean close, and the start-up
// failures with their exit status.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_files.hpp"
#include "support/process.hpp"

// Xlib's macros (None, Bool, Status) clash with gtest's names: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellion::testing::ChildProcess;
using pellion::testing::lines_of;
using pellion::testing::read_file;
using pellion::testing::TempDir;

namespace {

// The part of a log line after " > ".
std::string message_of(const std::string& line) {
    auto at = line.find(" > ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

Window find_window(Display* display, Window root, const std::string& name) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* window_name = nullptr;
        if (XFetchName(display, children[i], &window_name) && window_name) {
            if (name == window_name) found = children[i];
            XFree(window_name);
        }
        if (!found) found = find_window(display, children[i], name);
    }
    if (children) XFree(children);
    return found;
}

// The top-level window of the process `pid` (GLFW sets _NET_WM_PID), so that windows of
// other tests on the same display are left alone.
Window find_window_of(Display* display, Window root, pid_t pid) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return 0;
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data) {
            if (items == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == pid)
                found = children[i];
            XFree(data);
        }
        if (!found) found = find_window_of(display, children[i], pid);
    }
    if (children) XFree(children);
    return found;
}

// What a window manager's close button sends.
void send_delete_window(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace

TEST(StationWindow, OpensTitledWindowAndClosesCleanly) {
    const char* display_name = std::getenv("DISPLAY");
    ASSERT_TRUE(display_name && *display_name) << "needs an X display (scripts/test starts Xvfb)";
    TempDir dir;
    ChildProcess station(PELLION_BINARY, {{"PELLION_LOG_DIR", (dir.path() / "logs").string()}},
                         dir.path());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    Window window = 0;
    for (int i = 0; i < 200 && !window; ++i) {
        window = find_window(display, DefaultRootWindow(display), "Pellion");
        if (!window) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(window) << station.stderr_text();
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
    EXPECT_EQ(attributes.width, 900);
    EXPECT_EQ(attributes.height, 500);

    std::this_thread::sleep_for(500ms);  // let it draw some frames
    auto closed_at = std::chrono::steady_clock::now();
    send_delete_window(display, window);
    auto status = station.wait_for_exit(5s);
    auto took = std::chrono::steady_clock::now() - closed_at;
    XCloseDisplay(display);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << station.stderr_text();
    EXPECT_LT(took, 1s);

    auto console = lines_of(station.stdout_text());
    auto file = lines_of(read_file(dir.path() / "logs" / "pellion.log"));
    for (const auto* lines : {&console, &file}) {
        ASSERT_GE(lines->size(), 4u);
        EXPECT_EQ(message_of((*lines)[0]), "");
        EXPECT_EQ(message_of((*lines)[1]), "");
        EXPECT_EQ(message_of((*lines)[2]), "Welcome to the Pellion!");
        EXPECT_EQ(message_of((*lines)[3]), std::string(32, '='));
        auto position = [&](const std::string& message) {
            for (std::size_t i = 0; i < lines->size(); ++i)
                if (message_of((*lines)[i]) == message) return static_cast<long>(i);
            return -1L;
        };
        long stop = position("Sending stop signal to background thread");
        long exit = position("Exiting background thread now.");
        EXPECT_GE(stop, 0);
        EXPECT_GT(exit, stop);
    }
}

TEST(StationWindow, WithoutDisplayFailsAfterTheBanner) {
    TempDir dir;
    ChildProcess station(PELLION_BINARY,
                         {{"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"PELLION_LOG_DIR", dir.path().string()}},
                         dir.path());
    auto status = station.wait_for_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    auto error = station.stderr_text();
    EXPECT_TRUE(error.starts_with("Error: ")) << error;
    EXPECT_NE(error.find("DISPLAY"), std::string::npos) << error;
    auto console = lines_of(station.stdout_text());
    ASSERT_GE(console.size(), 4u);
    EXPECT_EQ(message_of(console[2]), "Welcome to the Pellion!");
}

TEST(StationWindow, UnusableLogDirectoryFailsBeforeAnyLog) {
    TempDir dir;
    dir.touch("plain-file");
    auto log_dir = (dir.path() / "plain-file" / "logs").string();
    ChildProcess station(PELLION_BINARY, {{"PELLION_LOG_DIR", log_dir}}, dir.path());
    auto status = station.wait_for_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(
        station.stderr_text().starts_with("Error: Creating log directory '" + log_dir + "'"))
        << station.stderr_text();
    EXPECT_EQ(station.stdout_text(), "");
}

TEST(StationWindow, ConsoleReaderGoingAwayLeavesTheStationRunning) {
    const char* display_name = std::getenv("DISPLAY");
    ASSERT_TRUE(display_name && *display_name) << "needs an X display (scripts/test starts Xvfb)";
    TempDir dir;
    const auto log_dir = dir.path() / "logs";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ChildProcess station(PELLION_BINARY, {{"PELLION_LOG_DIR", log_dir.string()}}, dir.path(),
                         fds[1]);
    ::close(fds[1]);

    // As `pellion | head -n 2`: two lines are read, then the reader is gone.
    std::string head;
    char c;
    while (std::count(head.begin(), head.end(), '\n') < 2 && ::read(fds[0], &c, 1) == 1) {
        head.push_back(c);
    }
    ::close(fds[0]);
    EXPECT_EQ(lines_of(head).size(), 2u);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    Window window = 0;
    for (int i = 0; i < 200 && !window; ++i) {
        window = find_window_of(display, DefaultRootWindow(display), station.pid());
        if (!window) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(window) << station.stderr_text();
    std::this_thread::sleep_for(500ms);  // let it draw some frames
    EXPECT_FALSE(station.wait_for_exit(0ms)) << "the station ended";

    send_delete_window(display, window);
    auto status = station.wait_for_exit(5s);
    XCloseDisplay(display);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << station.stderr_text();

    std::vector<std::string> console_notes;
    for (const auto& line : lines_of(station.stderr_text())) {
        if (line.starts_with("Console log:")) console_notes.push_back(line);
    }
    EXPECT_EQ(console_notes, std::vector<std::string>{"Console log: writing failed: Broken pipe; "
                                                      "console output stopped"});
    // The file log went on past the console's end, to the last line of the run.
    auto file = lines_of(read_file(log_dir / "pellion.log"));
    auto logged = [&](const std::string& message) {
        return std::any_of(file.begin(), file.end(),
                           [&](const std::string& line) { return message_of(line) == message; });
    };
    EXPECT_TRUE(logged("Sending stop signal to background thread"));
    EXPECT_TRUE(logged("Exiting background thread now."));
}

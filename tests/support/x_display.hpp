#pragma once

// A display for the station tests: finding the station's window, closing it as a window
// manager does, and an X server of the test's own. Xlib's macros (None, Bool, Status) clash
// with gtest's names: include this header last.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/shell.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace pellion::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The top-level window of the process `pid` (GLFW sets _NET_WM_PID), so that windows of
// other tests on the same display are left alone.
inline Window find_window_of(Display* display, Window root, pid_t pid) {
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
inline void send_delete_window(Display* display, Window window) {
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

// The window titled `name` of the process `pid`: a window of another test's station on the
// same display, which may go at any moment, is never taken.
inline Window wait_for_window(Display* display, const std::string& name, pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (const Window window = find_window_of(display, DefaultRootWindow(display), pid)) {
            char* title = nullptr;
            const bool named = XFetchName(display, window, &title) && title && name == title;
            if (title) XFree(title);
            if (named) return window;
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

// The window's attributes once it is shown (within 5 s); its map state says whether it was.
inline XWindowAttributes wait_until_viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    for (int i = 0; i < 100 && attributes.map_state != IsViewable; ++i) {
        if (i) std::this_thread::sleep_for(50ms);
        if (!XGetWindowAttributes(display, window, &attributes)) attributes = {};
    }
    return attributes;
}

// Closes the station's window as a window manager's close button does and lets go of the
// display (left null); the station's exit status within `limit`, or none.
inline std::optional<int> close_station(Display*& display, Window window, ChildProcess& station,
                                        std::chrono::milliseconds limit = 5s) {
    send_delete_window(display, window);
    XCloseDisplay(display);
    display = nullptr;
    return station.wait_for_exit(limit);
}

// A window's pixels as the X server holds them, 0xRRGGBB row by row.
struct WindowImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    bool empty() const { return pixels.empty(); }
    std::uint32_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
    int count(std::uint32_t rgb) const {
        return static_cast<int>(std::count(pixels.begin(), pixels.end(), rgb));
    }
};

// Empty while the window is not shown.
inline WindowImage grab_window(Display* display, Window window) {
    WindowImage image;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return image;
    XImage* x_image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!x_image) return image;
    image.width = attributes.width;
    image.height = attributes.height;
    image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(x_image, x, y)) & 0xffffff);
    XDestroyImage(x_image);
    return image;
}

// An ImGui colour (IM_COL32, alpha and blue in the high bytes) as 0xRRGGBB.
constexpr std::uint32_t rgb_of_imgui(std::uint32_t colour) {
    return (colour & 0xff) << 16 | ((colour >> 8) & 0xff) << 8 | ((colour >> 16) & 0xff);
}

// A press and a release 200 ms apart at (x, y) of the window: the window reads one mouse state
// per frame. xdotool is the system's own program: it runs without the sanitizer's preload the
// window tests take. False when xdotool failed.
inline bool click_at(const std::string& display, Window window, int x, int y) {
    return run("DISPLAY=" + quote(display) + " xdotool mousemove --window " +
               std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
               " sleep 0.2 mousedown 1 sleep 0.2 mouseup 1 sleep 0.2 mousemove 0 0")
               .status == 0;
}

// An X server of our own, which a test may give resources or take away.
class PrivateDisplay {
  public:
    // The server is a peer, not ours: ChildProcess starts it without the sanitizer runtime that
    // an ASan build preloads into these tests (its keymap compiler's leaks would stop it).
    PrivateDisplay(const fs::path& dir, const std::string& screen)
        : server_(make_dir(dir), {}, dir,
                  // Without -noreset the server forgets its resources when the last
                  // client leaves, before the station connects.
                  {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}) {
        for (int i = 0; i < 200 && name_.empty(); ++i) {
            const std::string text = read_file(dir / "stdout.txt");
            if (text.ends_with('\n')) {
                name_ = ":" + text.substr(0, text.size() - 1);
            } else {
                std::this_thread::sleep_for(25ms);
            }
        }
    }
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", or empty when the server did not come up.
    const std::string& name() const { return name_; }

    // Ends the server as a session's end does; its clients lose their connections.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        kill(server_.pid(), SIGTERM);
        server_.wait_for_exit(5s);
    }

  private:
    static std::string make_dir(const fs::path& dir) {
        fs::create_directories(dir);
        return "/usr/bin/Xvfb";
    }

    ChildProcess server_;
    std::string name_;
    bool stopped_ = false;
};

}  // namespace pellion::testing

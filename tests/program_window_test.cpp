// The real station binary (each run with a lock folder of its own): start-up, the window under X at
// the display's scale, a clean close, a display that goes away, and the start-up failures with
// their exit status.

#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include "journal/journal.hpp"
#include "support/files.hpp"
#include "support/named_case.hpp"
#include "support/process.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

// Xlib's macros (None, Bool, Status) clash with gtest's names: include it last.
#include "support/x_display.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellion::testing::ChildProcess;
using pellion::testing::find_window_of;
using pellion::testing::lines_of;
using pellion::testing::message_of;
using pellion::testing::PrivateDisplay;
using pellion::testing::quote;
using pellion::testing::read_file;
using pellion::testing::send_delete_window;
using pellion::testing::TempDir;
using pellion::testing::wait_for_window;
using pellion::testing::wait_until_viewable;

namespace {

using pellion::testing::PrintTo;

// A window's pixels as the X server holds them.
class Screenshot {
  public:
    Screenshot(Display* display, Window window, int width, int height)
        : width_(width), height_(height) {
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image) return;
        pixels_.reserve(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels_.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xffffff);
        XDestroyImage(image);
    }
    bool empty() const { return pixels_.empty(); }
    // Writes the pixels as an RGB PNG.
    bool save_png(const fs::path& path) const {
        std::vector<unsigned char> rgb;
        rgb.reserve(pixels_.size() * 3);
        for (std::uint32_t p : pixels_) {
            rgb.push_back(static_cast<unsigned char>(p >> 16));
            rgb.push_back(static_cast<unsigned char>(p >> 8));
            rgb.push_back(static_cast<unsigned char>(p));
        }
        return stbi_write_png(path.c_str(), width_, height_, 3, rgb.data(), width_ * 3) != 0;
    }
    std::uint32_t at(int x, int y) const {
        return pixels_[static_cast<std::size_t>(y) * width_ + x];
    }
    // The buttons and the tab are blue; text, outlines and the panel are grey.
    bool blue(int x, int y) const {
        const std::uint32_t p = at(x, y);
        return static_cast<int>(p & 0xff) > static_cast<int>((p >> 16) & 0xff) + 40;
    }
    // The first row from `from` down in column x whose pixel passes `test`, or -1.
    template <class Test>
    int first_row(int x, int from, Test test) const {
        for (int y = from; y < height_; ++y)
            if (test(x, y)) return y;
        return -1;
    }

  private:
    int width_;
    int height_;
    std::vector<std::uint32_t> pixels_;
};

// What the home tab measures on screen at start, in pixels.
struct MeasuredLayout {
    int tab_bar_height = -1;
    int ring_button_width = -1;
    bool operator==(const MeasuredLayout&) const = default;
};

// The panel starts 8 points in, the selection frame another 3: `scale` only finds the columns.
MeasuredLayout measure(const Screenshot& shot, int width, float scale) {
    MeasuredLayout layout;
    // Row and column 0 are the panel's border.
    const std::uint32_t panel = shot.at(1, 1);
    const auto not_panel = [&](int x, int y) { return shot.at(x, y) != panel; };
    // The tab, drawn from one pixel below the bar's top, in a column through it; the bar's
    // bottom line to the right of it.
    const int tab = shot.first_row(static_cast<int>(16 * scale), 1, not_panel);
    const int line = shot.first_row(width - static_cast<int>(6 * scale), 1, not_panel);
    if (tab < 0 || line < tab) return layout;
    layout.tab_bar_height = line + 1 - (tab - 1);
    // The ring button: the first blue row under the bar, through its middle.
    const int middle = static_cast<int>((8 + 3 + 36) * scale);
    const auto blue = [&](int x, int y) { return shot.blue(x, y); };
    const int button = shot.first_row(middle, line + 1, blue);
    if (button < 0) return layout;
    int left = middle;
    int right = middle;
    while (left > 0 && shot.blue(left - 1, button)) --left;
    while (right + 1 < width && shot.blue(right + 1, button)) ++right;
    layout.ring_button_width = right + 1 - left;
    return layout;
}

// The health line's markers as the window draws them (0xRRGGBB).
constexpr std::uint32_t kFaultMarker = 0xdc2828;
constexpr std::uint32_t kUnknownMarker = 0x808080;

// Whether rows [top, bottom) hold a run of at least `run` pixels of `colour` starting right of
// `left`: a marker's disc, which text edges of the same colour never are.
bool has_disc(const Screenshot& shot, int width, int left, int top, int bottom, int run,
              std::uint32_t colour) {
    for (int y = top; y < bottom; ++y) {
        int length = 0;
        for (int x = left; x < width; ++x) {
            length = shot.at(x, y) == colour ? length + 1 : 0;
            if (length >= run) return true;
        }
    }
    return false;
}

// The real program on `server`, logging into `dir`/logs.
// The X resources of `server` say `dpi`, as a desktop's display settings do; false (and why, as
// a test failure) when xrdb failed.
::testing::AssertionResult set_dpi(const PrivateDisplay& server, int dpi) {
    const auto merged =
        pellion::testing::run("printf 'Xft.dpi: " + std::to_string(dpi) +
                              "\\n' | DISPLAY=" + quote(server.name()) + " xrdb -merge");
    if (merged.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "xrdb: " << merged.out;
}

ChildProcess start_station(const PrivateDisplay& server, const TempDir& dir) {
    return ChildProcess(PELLION_BINARY,
                        {{"DISPLAY", server.name()},
                         {"PELLION_LOG_DIR", (dir.path() / "logs").string()},
                         {"XDG_RUNTIME_DIR", dir.path().string()}},
                        dir.path());
}

}  // namespace

TEST(StationWindow, OpensTitledWindowAndClosesCleanly) {
    const char* display_name = std::getenv("DISPLAY");
    ASSERT_TRUE(display_name && *display_name) << "needs an X display (scripts/test starts Xvfb)";
    TempDir dir;
    ChildProcess station(PELLION_BINARY,
                         {{"PELLION_LOG_DIR", (dir.path() / "logs").string()},
                          {"XDG_RUNTIME_DIR", dir.path().string()}},
                         dir.path());
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const Window window = wait_for_window(display, "Pellion", station.pid());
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
    EXPECT_LT(took, 2s);  // the station promises an end within 2 s of the close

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
                          {"PELLION_LOG_DIR", dir.path().string()},
                          {"XDG_RUNTIME_DIR", dir.path().string()}},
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
    ChildProcess station(PELLION_BINARY,
                         {{"PELLION_LOG_DIR", log_dir}, {"XDG_RUNTIME_DIR", dir.path().string()}},
                         dir.path());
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
    ChildProcess station(
        PELLION_BINARY,
        {{"PELLION_LOG_DIR", log_dir.string()}, {"XDG_RUNTIME_DIR", dir.path().string()}},
        dir.path(), {}, fds[1]);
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

// Printed by its name, as the cases of the tables above.
using pellion::testing::PrintTo;

struct ScaleCase {
    std::string name;
    std::optional<int> dpi;  // Xft.dpi set on the server, if any
    int scale;
};

// Names the case in gtest's listings instead of dumping its bytes.
class StationWindowScale : public ::testing::TestWithParam<ScaleCase> {};

// Every size is given in points: at 192 dpi each point is two pixels.
TEST_P(StationWindowScale, WindowAndHomeTabInPoints) {
    const ScaleCase& c = GetParam();
    TempDir dir;
    PrivateDisplay server(dir / "x", "2400x1600x24");
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    if (c.dpi) {
        ASSERT_TRUE(set_dpi(server, *c.dpi));
    }
    ChildProcess station = start_station(server, dir);
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_TRUE(display);
    const Window window = wait_for_window(display, "Pellion", station.pid());
    ASSERT_TRUE(window) << station.stderr_text();
    const XWindowAttributes attributes = wait_until_viewable(display, window);
    ASSERT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(attributes.width, 900 * c.scale);
    EXPECT_EQ(attributes.height, 500 * c.scale);

    // A 50-point bar; a 64-point picture inside the button's 4-point padding on each side.
    const MeasuredLayout want{50 * c.scale, (64 + 2 * 4) * c.scale};
    MeasuredLayout seen;
    for (int i = 0; i < 50 && seen != want; ++i) {
        std::this_thread::sleep_for(100ms);  // until the first frames are drawn
        Screenshot shot(display, window, attributes.width, attributes.height);
        ASSERT_FALSE(shot.empty());
        seen = measure(shot, attributes.width, static_cast<float>(c.scale));
    }
    EXPECT_EQ(seen.tab_bar_height, want.tab_bar_height);
    EXPECT_EQ(seen.ring_button_width, want.ring_button_width);

    // The health line sits in the bar right of the tab: with no scanner a red marker, and a
    // grey one for the companion service, not asked anything yet. Nothing of it is below the
    // bar, and the tab's layout measured above is that of the window without it.
    const int bar = want.tab_bar_height;
    const int left = 150 * c.scale;
    const int disc = 6 * c.scale;
    bool drawn = false;
    for (int i = 0; i < 50 && !drawn; ++i) {
        if (i) std::this_thread::sleep_for(100ms);
        Screenshot shot(display, window, attributes.width, attributes.height);
        ASSERT_FALSE(shot.empty());
        drawn = has_disc(shot, attributes.width, left, 0, bar, disc, kFaultMarker) &&
                has_disc(shot, attributes.width, left, 0, bar, disc, kUnknownMarker);
        if (drawn) {
            EXPECT_FALSE(has_disc(shot, attributes.width, 0, bar + 1, attributes.height, disc,
                                  kFaultMarker));
            EXPECT_EQ(measure(shot, attributes.width, static_cast<float>(c.scale)), want);
        }
    }
    EXPECT_TRUE(drawn) << "no health markers in the tab bar";

    send_delete_window(display, window);
    XCloseDisplay(display);
    EXPECT_EQ(station.wait_for_exit(5s), std::optional<int>(0)) << station.stderr_text();
}

// Runs of `test` pixels along row y: [begin, end) columns.
template <class Test>
std::vector<std::pair<int, int>> runs_along(int width, int y, Test test) {
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < width; ++x) {
        if (!test(x, y)) continue;
        const int begin = x;
        while (x < width && test(x, y)) ++x;
        runs.emplace_back(begin, x);
    }
    return runs;
}

// A journal of every label outcome with serials of 13 characters: the History tab lists them
// in the window's scale with exactly the rows red whose report did not go through or whose
// labels failed or are late, never the assembly whose labels are on their way. The
// screenshots go to $PELLION_SCREENSHOT_DIR when it is set (docs/history-tab-scale1.png, …).
TEST_P(StationWindowScale, HistoryTabListsTheJournalAtTheScale) {
    using namespace pellion;
    using models::CopyEndRecord;
    using models::CopyRecord;
    using models::PairingOutcome;
    const ScaleCase& c = GetParam();
    TempDir dir;
    const fs::path state = dir / "state";
    // Oldest first; the list shows them newest first.
    struct Assembly {
        const char* serial;
        std::chrono::seconds ago;
        PairingOutcome outcome;
        // Copies the print server took, of them finished; copies refused; a reprint.
        int accepted, completed, refused;
        bool reprinted;
        bool red;
    };
    const Assembly assemblies[] = {
        {"R07A000000101", 11min, PairingOutcome::Reported, 2, 0, 0, false, true},  // late
        {"R07A000000102", 9min, PairingOutcome::Refused, 0, 0, 0, false, true},
        {"R09A000000103", 7min, PairingOutcome::WrongProduct, 0, 0, 0, false, true},
        {"K02B000000104", 5min, PairingOutcome::Reported, 2, 2, 0, true, false},
        {"R07A000000105", 3min, PairingOutcome::Reported, 1, 1, 1, false, true},  // failed
        {"R07A000000106", 2min, PairingOutcome::Reported, 2, 2, 0, false, false},
        {"R07A000000107", 1s, PairingOutcome::Reported, 2, 0, 0, false, false},  // on its way
    };
    int red_rows = 0;
    {
        auto journal = journal::Journal::open(state);
        ASSERT_TRUE(journal) << journal.error().full();
        const auto now = std::chrono::system_clock::now();
        std::int64_t key = 0;
        int job = 0;
        for (const Assembly& a : assemblies) {
            red_rows += a.red;
            const auto when = now - a.ago;
            const bool k = a.serial[0] == 'K';
            std::vector<journal::Entry> entries = {models::PairingRecord{
                .time = when,
                .selected = k ? models::ProductId::k(1) : models::ProductId::ring(7),
                .product_serial = a.serial,
                .board = fmt::format("12A34B5{:04}", job),
                .battery =
                    k ? std::nullopt : std::optional<std::string>(fmt::format("JA12B3{:04}", job)),
                .outcome = a.outcome,
                .http_status = a.outcome == PairingOutcome::Refused ? 409 : 0}};
            if (a.outcome == PairingOutcome::Reported)
                entries.push_back(models::LabelRequestRecord{.time = when,
                                                             .key = models::LabelKey{++key},
                                                             .product_serial = a.serial,
                                                             .copies = 2});
            ASSERT_TRUE((*journal)->write(entries));
            if (a.outcome != PairingOutcome::Reported) continue;
            const models::LabelKey request{key};
            std::vector<journal::Entry> copies;
            for (int i = 0; i < a.accepted; ++i) {
                copies.push_back(
                    CopyRecord{.time = when, .request = request, .job_id = models::JobId{++job}});
                if (i < a.completed)
                    copies.push_back(CopyEndRecord{
                        .time = when, .request = request, .job_id = models::JobId{job}});
            }
            for (int i = 0; i < a.refused; ++i)
                copies.push_back(
                    CopyRecord{.time = when, .request = request, .error = "Printing: gone"});
            if (a.reprinted) {
                copies.push_back(
                    models::LabelRequestRecord{.time = when,
                                               .key = models::LabelKey{++key},
                                               .purpose = models::LabelPurpose::Reprint,
                                               .product_serial = a.serial,
                                               .copies = 1,
                                               .of = models::ReprintOfLabels{request}});
            }
            ASSERT_TRUE((*journal)->write(copies));
        }
    }
    PrivateDisplay server(dir / "x", "2400x1600x24");
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    if (c.dpi) {
        ASSERT_TRUE(set_dpi(server, *c.dpi));
    }
    ChildProcess station(PELLION_BINARY,
                         {{"DISPLAY", server.name()},
                          {"PELLION_LOG_DIR", (dir.path() / "logs").string()},
                          {"PELLION_STATE_DIR", state.string()}},
                         dir.path());
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_TRUE(display);
    const Window window = wait_for_window(display, "Pellion", station.pid());
    ASSERT_TRUE(window) << station.stderr_text();
    const XWindowAttributes attributes = wait_until_viewable(display, window);
    ASSERT_EQ(attributes.map_state, IsViewable);
    const int width = attributes.width;
    const int height = attributes.height;

    // The two tabs are the first two blue runs along a row above their titles.
    const int bar_middle = 15 * c.scale;
    std::vector<std::pair<int, int>> tabs;
    for (int i = 0; i < 50 && tabs.size() < 2; ++i) {
        std::this_thread::sleep_for(100ms);
        Screenshot shot(display, window, width, height);
        ASSERT_FALSE(shot.empty());
        tabs = runs_along(width, bar_middle, [&](int x, int y) { return shot.blue(x, y); });
    }
    ASSERT_GE(tabs.size(), 2u) << "no tabs in the bar";
    // "History" is wider than "Home" by about its three more letters.
    EXPECT_GT(tabs[1].second - tabs[1].first, tabs[0].second - tabs[0].first);
    ASSERT_TRUE(pellion::testing::click_at(server.name(), window,
                                           (tabs[1].first + tabs[1].second) / 2, bar_middle));

    // The row with the failed label is marked dark red, over the table's rows, below the
    // counts and the find field.
    const auto marked = [&](const Screenshot& shot, int x, int y) {
        const std::uint32_t p = shot.at(x, y);
        const int r = static_cast<int>(p >> 16 & 0xff), g = static_cast<int>(p >> 8 & 0xff),
                  b = static_cast<int>(p & 0xff);
        return r > 60 && g < 30 && b < 30;
    };
    // The pixel rows marked across the list: red_rows table rows of the list's 21-point font
    // and 2-point cell padding above and below.
    const int row_height = (21 + 2 * 2) * c.scale;
    const auto marked_lines = [&](const Screenshot& shot) {
        int lines = 0;
        for (int y = 100 * c.scale; y < height; ++y) {
            int across = 0;
            for (int x = 0; x < width; ++x) across += marked(shot, x, y);
            lines += across > width / 3;
        }
        return lines;
    };
    std::optional<Screenshot> shown;
    std::optional<Screenshot> last;
    int lines = 0;
    for (int i = 0; i < 50 && !shown; ++i) {
        std::this_thread::sleep_for(100ms);
        Screenshot shot(display, window, width, height);
        last = shot;
        lines = marked_lines(shot);
        if (lines >= (red_rows - 1) * row_height) shown = std::move(shot);
    }
    const char* out = std::getenv("PELLION_SCREENSHOT_DIR");
    if (!shown && last && out && *out)
        last->save_png(fs::path(out) / ("failed-scale" + std::to_string(c.scale) + ".png"));
    ASSERT_TRUE(shown) << "no marked row in the History tab";
    // Within half a row: the fresh assembly's row is not among them.
    EXPECT_NEAR(lines, red_rows * row_height, row_height / 2)
        << "marked pixel rows at scale " << c.scale;
    // Below the rows the columns' borders run down the list: the columns fit their widest
    // text, so the sixth border in view (the board serial's right edge; before it the reprint
    // button, the time, the report, the labels and the product serial) means each of them is
    // whole in view without scrolling.
    std::vector<int> borders;
    {
        const int bottom = height - 25 * c.scale;
        const int top = bottom - 15 * c.scale;
        const int right = width - 14 * c.scale;  // the window's own edge and its scroll bar
        // The window's dark style draws them in its light table border colour.
        const ImGuiStyle style;  // dark by default
        const ImVec4 border = style.Colors[ImGuiCol_TableBorderLight];
        const auto byte = [](float f) { return static_cast<std::uint32_t>(f * 255.0f + 0.5f); };
        const std::uint32_t line = byte(border.x) << 16 | byte(border.y) << 8 | byte(border.z);
        for (int x = 1; x < right; ++x) {
            bool down = true;
            for (int y = top; down && y <= bottom; ++y) down = shown->at(x, y) == line;
            if (down && (borders.empty() || borders.back() < x - 1)) borders.push_back(x);
        }
    }
    EXPECT_GE(borders.size(), 6u) << "columns in view at scale " << c.scale;
    if (out && *out) {
        EXPECT_TRUE(shown->save_png(fs::path(out) /
                                    ("history-tab-scale" + std::to_string(c.scale) + ".png")));
    }

    send_delete_window(display, window);
    XCloseDisplay(display);
    EXPECT_EQ(station.wait_for_exit(5s), std::optional<int>(0)) << station.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Displays, StationWindowScale,
                         ::testing::Values(ScaleCase{"DefaultResolution", std::nullopt, 1},
                                           ScaleCase{"Xft192Dpi", 192, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(StationWindow, LostDisplayIsLoggedAndEndsWithStatusOne) {
    TempDir dir;
    PrivateDisplay server(dir / "x", "1024x768x24");
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    ChildProcess station = start_station(server, dir);
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_TRUE(display);
    ASSERT_TRUE(wait_for_window(display, "Pellion", station.pid())) << station.stderr_text();
    XCloseDisplay(display);
    std::this_thread::sleep_for(300ms);  // drawing, and the background tasks running

    server.stop();
    auto status = station.wait_for_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << station.stderr_text();
    // Once, at ERROR, with the display's name.
    const std::string lost =
        "Lost the connection to display '" + server.name() + "': the X server went away";
    std::vector<std::string> told;
    for (const auto& line : lines_of(read_file(dir.path() / "logs" / "pellion.log"))) {
        if (message_of(line).starts_with("Lost the connection")) told.push_back(line);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(message_of(told[0]), lost);
    EXPECT_NE(told[0].find(" | ERROR | "), std::string::npos) << told[0];
}

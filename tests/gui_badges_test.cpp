// The home tab's notes in a real window on an X server of the test's own: each badge is read
// off a screenshot on every backdrop the tab shows (the green of a fresh assembly, the red of
// an old battery, the window's dark grey), at 1 and 2 pixels per point, and its text must
// stand out from what lies under it by at least 4.5:1.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include "gui/images.hpp"
#include "gui/window.hpp"
#include "support/fake_handle.hpp"
#include "support/label_views.hpp"
#include "support/scans.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "tabs/home_view.hpp"
#include "tabs/tab_context.hpp"

#include "station/ui_context.hpp"
#include "support/x_display.hpp"

using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

// WCAG's relative luminance of an sRGB colour 0xRRGGBB.
double luminance(std::uint32_t rgb) {
    const auto channel = [](std::uint32_t v) {
        const double c = static_cast<double>(v & 0xff) / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(rgb >> 16) + 0.7152 * channel(rgb >> 8) + 0.0722 * channel(rgb);
}

double contrast(std::uint32_t a, std::uint32_t b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::uint32_t rgb_of(ImU32 colour) {
    return (colour & 0xff) << 16 | ((colour >> 8) & 0xff) << 8 | ((colour >> 16) & 0xff);
}

struct Rect {
    int x0, y0, x1, y1;
};

// What each backdrop shows and which of its notes is measured.
enum class Scene { Green, Red, Dark };

struct Shot {
    std::vector<std::uint32_t> pixels;
    int width = 0;
    std::uint32_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

// The home tab as the station draws it, its state set by the test's scene.
class BadgeApp final : public gui::App {
  public:
    explicit BadgeApp(std::atomic<int>& scene, std::atomic<int>& drawn,
                      std::shared_ptr<station::GuiContext>& context, std::mutex& mutex,
                      std::map<std::string, Rect>& items)
        : scene_(scene), drawn_(drawn), context_(context), mutex_(mutex), items_(items) {
        auto fake = std::make_unique<support::FakeHandle>();
        handle_ = fake.get();
        tabs_.emplace(std::move(fake), std::chrono::steady_clock::now());
        tabs_->observe_items([this](std::string_view name, ImVec2 min, ImVec2 max) {
            std::lock_guard lock(mutex_);
            items_[std::string(name)] = {static_cast<int>(min.x), static_cast<int>(min.y),
                                         static_cast<int>(max.x), static_cast<int>(max.y)};
        });
    }

    void update(gui::Frame& frame) override {
        {
            std::lock_guard lock(mutex_);
            if (!context_) context_ = frame.context;
        }
        const int scene = scene_.load();
        if (scene != set_) arrange(static_cast<Scene>(scene));
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        ImGui::Begin("##central_panel", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        tabs::TextStyles styles{frame.fonts.body, frame.fonts.heading, frame.scale};
        tabs_->show(images_, styles, std::chrono::steady_clock::now());
        ImGui::End();
        drawn_ = scene;
    }
    core::Result<void> on_exit() override {
        std::lock_guard lock(mutex_);
        context_.reset();
        return {};
    }

  private:
    void arrange(Scene scene) {
        set_ = static_cast<int>(scene);
        tabs::Home& home = tabs_->home();
        const auto now = std::chrono::steady_clock::now();
        home = tabs::Home(now);
        handle_->selection = models::ProductId::ring(7);
        home.family = models::ProductFamily::Ring;
        handle_->unprinted = {};
        handle_->health = {};
        handle_->health.scanner.state = models::PeerState::Ready;
        handle_->health.printer.state = models::PeerState::Ready;
        handle_->health.companion.state = models::PeerState::Ready;
        handle_->health.journal.state = models::PeerState::Ready;
        switch (scene) {
            case Scene::Green:
                // Fresh for three seconds: long enough for the screenshot.
                home.current_assembly = tabs::CompletedAssembly{support::board("R07A000000001"),
                                                                now, 1, support::labels_failed()};
                home.pcb = home.current_assembly->pcb;
                break;
            case Scene::Red:
                home.battery = support::battery_of(2020);
                home.pcb = support::board("R07A000000002");
                home.not_reported = "companion answered 500";
                break;
            case Scene::Dark:
                handle_->unprinted = {.copies = 2, .product_serials = {"R07A000000003"}};
                // The health line's amber entry, for the screenshot.
                handle_->health.companion = {.state = models::PeerState::Ready,
                                             .outstanding_since = now - 12s,
                                             .not_answering = true};
                // Its labels wait at a printer out of labels: the longest note, left of its
                // button.
                handle_->health.printer.state = models::PeerState::OutOfLabels;
                home.previous_assembly =
                    tabs::CompletedAssembly{support::board("R07A000000004"), now, 4,
                                            support::labels_waiting("printer out of labels")};
                break;
        }
        std::lock_guard lock(mutex_);
        items_.clear();
    }

    std::atomic<int>& scene_;
    std::atomic<int>& drawn_;
    std::shared_ptr<station::GuiContext>& context_;
    std::mutex& mutex_;
    std::map<std::string, Rect>& items_;
    support::FakeHandle* handle_ = nullptr;
    std::optional<tabs::TabContext> tabs_;
    gui::TextureImages images_;
    int set_ = -1;
};

struct ScaleCase {
    const char* name;
    std::optional<int> dpi;
    int scale;
};

class BadgeContrast : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(BadgeContrast, EveryNoteReadsOnEveryBackdrop) {
    const ScaleCase& c = GetParam();
    support::TempDir dir;
    support::PrivateDisplay server(dir / "x", "2400x1600x24");
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    if (c.dpi) {
        const auto merged =
            support::run("printf 'Xft.dpi: " + std::to_string(*c.dpi) +
                         "\\n' | DISPLAY=" + support::quote(server.name()) + " xrdb -merge");
        ASSERT_EQ(merged.status, 0) << merged.out;
    }
    const char* before = std::getenv("DISPLAY");
    const std::string previous_display = before ? before : "";
    setenv("DISPLAY", server.name().c_str(), 1);

    std::atomic<int> scene{static_cast<int>(Scene::Green)};
    std::atomic<int> drawn{-1};
    std::shared_ptr<station::GuiContext> context;
    std::mutex mutex;
    std::map<std::string, Rect> items;
    const std::string title = "Pellion badges";

    struct Measured {
        std::string note;
        double ratio = 0;
        bool backdrop = false;
        std::uint32_t under = 0;
    };
    std::vector<Measured> measured;
    std::thread camera([&] {
        // A failed screenshot is a null image, not the end of the test process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        Display* display = XOpenDisplay(server.name().c_str());
        if (!display) return;
        const Window window = support::wait_for_window(display, title, ::getpid());
        const auto repaint = [&] {
            std::lock_guard lock(mutex);
            if (context) context->request_repaint();
        };
        const std::pair<Scene, std::string> notes[] = {
            {Scene::Green, "note:current"},
            {Scene::Red, "note:not-reported"},
            {Scene::Dark, "unprinted:notice"},
            {Scene::Dark, "note:previous"},
        };
        for (const auto& [which, note] : notes) {
            scene = static_cast<int>(which);
            std::optional<Rect> rect;
            for (int i = 0; i < 100 && !rect; ++i) {
                repaint();
                std::this_thread::sleep_for(50ms);
                std::lock_guard lock(mutex);
                if (drawn == static_cast<int>(which) && items.contains(note)) rect = items[note];
            }
            Measured m{note};
            XWindowAttributes attributes{};
            if (rect && window && XGetWindowAttributes(display, window, &attributes)) {
                std::this_thread::sleep_for(200ms);  // the frame reaches the screen
                XImage* image =
                    XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
                if (image) {
                    Shot shot{{}, attributes.width};
                    for (int y = 0; y < attributes.height; ++y)
                        for (int x = 0; x < attributes.width; ++x)
                            shot.pixels.push_back(
                                static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xffffff);
                    XDestroyImage(image);
                    // $PELLION_SCREENSHOT_DIR, when set, gets each scene (docs/notes-*.png).
                    const char* out = std::getenv("PELLION_SCREENSHOT_DIR");
                    if (out && *out && note != "note:previous") {
                        const char* names[] = {"green", "red", "dark"};
                        std::vector<unsigned char> rgb;
                        for (std::uint32_t p : shot.pixels) {
                            rgb.push_back(static_cast<unsigned char>(p >> 16));
                            rgb.push_back(static_cast<unsigned char>(p >> 8));
                            rgb.push_back(static_cast<unsigned char>(p));
                        }
                        const std::string file = std::string(out) + "/notes-" +
                                                 names[static_cast<int>(which)] + "-scale" +
                                                 std::to_string(c.scale) + ".png";
                        stbi_write_png(file.c_str(), attributes.width, attributes.height, 3,
                                       rgb.data(), attributes.width * 3);
                    }
                    // Inside the badge's edge: its fill is the commonest colour, the text
                    // the colour that differs most from it.
                    const int inset = 2 * c.scale + 1;
                    std::map<std::uint32_t, int> counts;
                    for (int y = rect->y0 + inset; y < rect->y1 - inset; ++y)
                        for (int x = rect->x0 + inset; x < rect->x1 - inset; ++x)
                            ++counts[shot.at(x, y)];
                    if (!counts.empty()) {
                        const std::uint32_t fill =
                            std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                            })->first;
                        for (const auto& [colour, n] : counts)
                            m.ratio = std::max(m.ratio, contrast(colour, fill));
                    }
                    // The scene's backdrop is there, just right of the note.
                    const std::uint32_t under = shot.at(rect->x1 + 3 * c.scale, rect->y0 + 1);
                    m.under = under;
                    const std::uint32_t want = which == Scene::Green ? rgb_of(tabs::kDarkGreen)
                                               : which == Scene::Red ? rgb_of(tabs::kDarkRed)
                                                                     : 0;
                    m.backdrop = want == 0 ? under != rgb_of(tabs::kDarkGreen) &&
                                                 under != rgb_of(tabs::kDarkRed)
                                           : under == want;
                }
            }
            measured.push_back(m);
        }
        if (window) support::send_delete_window(display, window);
        XCloseDisplay(display);
    });

    gui::WindowOptions options;
    options.title = title;
    auto ran = gui::run_native(options, [&]() -> std::unique_ptr<gui::App> {
        return std::make_unique<BadgeApp>(scene, drawn, context, mutex, items);
    });
    camera.join();
    if (previous_display.empty()) {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", previous_display.c_str(), 1);
    }
    ASSERT_TRUE(ran) << ran.error().one_line();
    ASSERT_EQ(measured.size(), 4u);
    for (const Measured& m : measured) {
        SCOPED_TRACE(m.note);
        EXPECT_TRUE(m.backdrop) << "the scene's backdrop is not beside the note: " << std::hex
                                << m.under;
        EXPECT_GE(m.ratio, 4.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, BadgeContrast,
                         ::testing::Values(ScaleCase{"DefaultResolution", std::nullopt, 1},
                                           ScaleCase{"Xft192Dpi", 192, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

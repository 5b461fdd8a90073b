// The home tab's notes in a real window on an X server of the test's own: each badge is read
// off a screenshot on every backdrop the tab shows (the green of a fresh assembly, the red of
// an old battery, the window's dark grey), at 1 and 2 pixels per point, and its text must
// stand out from what lies under it by at least 4.5:1. The words of a good assembly, a wrong
// product and an outdated battery are measured the same way, and again after the screenshots
// are put through a deuteranopia and a protanopia simulation, where the three must still be
// told apart by them (their colours alone are nearly one dark olive there).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
    // Only the low 8 bits count, so a caller can shift the wanted channel down and leave the
    // higher ones in place. The value is scaled to 0..1 and then made linear.
    const auto channel = [](std::uint32_t v) {
        const double c = static_cast<double>(v & 0xff) / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so 0xffffff gives 1 and 0x000000 gives 0.
    return 0.2126 * channel(rgb >> 16) + 0.7152 * channel(rgb >> 8) + 0.0722 * channel(rgb);
}

// The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1, black and white give 1.05 / 0.05 = 21.
double contrast(std::uint32_t a, std::uint32_t b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// ImGui packs red into the lowest byte and alpha into the highest, while the screenshot's pixels
// have red on top. The outer channels swap and alpha is dropped: 0xFF332211 becomes 0x112233.
std::uint32_t rgb_of(ImU32 colour) {
    return (colour & 0xff) << 16 | ((colour >> 8) & 0xff) << 8 | ((colour >> 16) & 0xff);
}

// Corners in window pixels, the same coordinates the screenshot is indexed with. The measuring
// loop treats x1 and y1 as exclusive.
struct Rect {
    int x0, y0, x1, y1;
};

// What each backdrop shows and which of its notes is measured.
enum class Scene { Green, Red, Dark, Wrong };

// Machado, Oliveira and Fernandes (2009), severity 1, on linear RGB.
using Matrix = std::array<std::array<double, 3>, 3>;
constexpr Matrix kProtanopia{{{0.152286, 1.052583, -0.204868},
                              {0.114503, 0.786281, 0.099216},
                              {-0.003882, -0.048116, 1.051998}}};
constexpr Matrix kDeuteranopia{{{0.367322, 0.860646, -0.227968},
                                {0.280085, 0.672501, 0.047413},
                                {-0.011820, 0.042940, 0.968881}}};

double linear(std::uint32_t v) {
    const double c = static_cast<double>(v & 0xff) / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

std::uint32_t srgb(double c) {
    c = std::clamp(c, 0.0, 1.0);
    const double v = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    return static_cast<std::uint32_t>(std::lround(v * 255.0));
}

// An sRGB colour as an operator with that colour blindness sees it.
std::uint32_t simulated(std::uint32_t rgb, const Matrix& m) {
    const double in[3] = {linear(rgb >> 16), linear(rgb >> 8), linear(rgb)};
    std::uint32_t out = 0;
    for (const auto& row : m)
        out = out << 8 | srgb(row[0] * in[0] + row[1] * in[1] + row[2] * in[2]);
    return out;
}

// The strongest contrast inside `rect` (less `inset`) against its commonest colour: the text
// on its fill.
double text_contrast(const std::vector<std::uint32_t>& pixels, int width, const Rect& rect,
                     int inset) {
    std::map<std::uint32_t, int> counts;
    for (int y = rect.y0 + inset; y < rect.y1 - inset; ++y)
        for (int x = rect.x0 + inset; x < rect.x1 - inset; ++x)
            ++counts[pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)]];
    if (counts.empty()) return 0;
    const std::uint32_t fill = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                   return a.second < b.second;
                               })->first;
    double ratio = 0;
    for (const auto& [colour, n] : counts) ratio = std::max(ratio, contrast(colour, fill));
    return ratio;
}

// Pixels lie row by row as 0xRRGGBB, so (x, y) is found at y * width + x. Nothing checks the
// range; the caller must stay inside the image.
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
                home.current_assembly =
                    tabs::CompletedAssembly{support::board("R07A000000001"), now,
                                            models::LabelKey{1}, support::labels_failed()};
                home.pcb = home.current_assembly->pcb;
                break;
            case Scene::Wrong:
                // A K model 1 board while Ring 7 is selected.
                home.pcb = support::board("K02A000000005");
                home.wrong_product = true;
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
                home.previous_assembly = tabs::CompletedAssembly{
                    support::board("R07A000000004"), now, models::LabelKey{4},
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

// dpi is written to the server's resources, or left unset when empty. scale is the pixels per
// point expected from it, used for the measuring distances and the picture's file name, not to set
// the window's scale.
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
        Rect rect{};
        std::vector<std::uint32_t> pixels;
        int width = 0;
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
            {Scene::Green, "note:current"},    {Scene::Red, "note:not-reported"},
            {Scene::Dark, "unprinted:notice"}, {Scene::Dark, "note:previous"},
            {Scene::Green, "note:reported"},   {Scene::Wrong, "note:wrong-product"},
            {Scene::Red, "note:bad-battery"},
        };
        std::set<Scene> written;
        for (const auto& [which, note] : notes) {
            scene = static_cast<int>(which);
            std::optional<Rect> rect;
            for (int i = 0; i < 100 && !rect; ++i) {
                repaint();
                std::this_thread::sleep_for(50ms);
                std::lock_guard lock(mutex);
                if (drawn == static_cast<int>(which) && items.contains(note)) rect = items[note];
            }
            Measured m;
            m.note = note;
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
                    if (out && *out && written.insert(which).second) {
                        const char* names[] = {"green", "red", "dark", "wrong"};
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
                    m.ratio = text_contrast(shot.pixels, shot.width, *rect, 2 * c.scale + 1);
                    m.rect = *rect;
                    m.pixels = shot.pixels;
                    m.width = shot.width;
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
    ASSERT_EQ(measured.size(), 7u);
    for (const Measured& m : measured) {
        SCOPED_TRACE(m.note);
        EXPECT_TRUE(m.backdrop) << "the scene's backdrop is not beside the note: " << std::hex
                                << m.under;
        EXPECT_GE(m.ratio, 4.5);
    }

    // A good assembly, a wrong product, an outdated battery: each one's words, through each
    // simulation, still read on what is under them, and where one screenshot has its words
    // the others show something else.
    const Measured* signs[] = {&measured[4], &measured[5], &measured[6]};
    for (const auto& [name, matrix] :
         {std::pair{"deuteranopia", kDeuteranopia}, std::pair{"protanopia", kProtanopia}}) {
        std::vector<std::vector<std::uint32_t>> seen;
        for (const Measured* sign : signs) {
            std::vector<std::uint32_t> pixels;
            for (std::uint32_t p : sign->pixels) pixels.push_back(simulated(p, matrix));
            seen.push_back(std::move(pixels));
        }
        for (std::size_t a = 0; a < std::size(signs); ++a) {
            const Measured& sign = *signs[a];
            SCOPED_TRACE(std::string(name) + ", " + sign.note);
            ASSERT_FALSE(seen[a].empty());
            EXPECT_GE(text_contrast(seen[a], sign.width, sign.rect, 1), 4.5);
            for (std::size_t b = 0; b < std::size(signs); ++b) {
                if (b == a || seen[b].size() != seen[a].size()) continue;
                // Pixels of the words' place that differ clearly between the two screenshots.
                int differing = 0;
                int all = 0;
                for (int y = sign.rect.y0; y < sign.rect.y1; ++y) {
                    for (int x = sign.rect.x0; x < sign.rect.x1; ++x) {
                        const std::size_t i =
                            static_cast<std::size_t>(y) * static_cast<std::size_t>(sign.width) +
                            static_cast<std::size_t>(x);
                        ++all;
                        differing += contrast(seen[a][i], seen[b][i]) >= 3.0;
                    }
                }
                EXPECT_GE(differing, all / 20) << "told from " << signs[b]->note << " only by "
                                               << differing << " of " << all << " pixels";
            }
        }
        // What colour alone would say: the two backdrops, nearly one colour here.
        ::testing::Test::RecordProperty(
            std::string(name) + "_backdrops_contrast",
            std::to_string(contrast(simulated(rgb_of(tabs::kDarkGreen), matrix),
                                    simulated(rgb_of(tabs::kDarkRed), matrix))));
    }
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Displays, BadgeContrast,
                         ::testing::Values(ScaleCase{"DefaultResolution", std::nullopt, 1},
                                           ScaleCase{"Xft192Dpi", 192, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

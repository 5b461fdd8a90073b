#pragma once

// Selecting a product in the real station window as the operator does: a click on its family's
// picture, then one on its size or model in the row the family opens. Where those buttons are
// is found by drawing the same Home tab headless, with the window's own fonts at one pixel per
// point and the window's size; a click has taken when its button shows the pressed colour that
// a selected button keeps. Include this header after gtest and the program's own headers: it
// includes Xlib.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/window.hpp"
#include "models/models.hpp"
#include "support/headless_tabs.hpp"
#include "support/polling.hpp"
#include "tabs/home_view.hpp"

#include "support/x_display.hpp"

namespace pellion::testing {

// A widget's rectangle in window pixels, its right and bottom edges outside it.
struct ButtonRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    int centre_x() const { return (left + right) / 2; }
    int centre_y() const { return (top + bottom) / 2; }
    std::string describe() const {
        return fmt::format("({}, {})-({}, {})", left, top, right, bottom);
    }
};

// The two buttons that select a product, in the order they are clicked.
struct ProductButtons {
    std::string family;  // "family:Ring", "family:K"
    std::string choice;  // "size:7", "model:2"
    ButtonRect family_rect;
    ButtonRect choice_rect;
    // The pressed colour a selected button keeps, 0xRRGGBB.
    std::uint32_t selected_rgb = 0;
};

// Where the buttons that select the product of serial prefix `prefix` ("R07", "K03") are in the
// Home tab of a window `width` × `height` pixels at one pixel per point; with `notice`, below
// the notice of labels an earlier run left unprinted. None for a prefix that names no product
// with buttons of its own (an unknown code, a ring size the tab does not list).
inline std::optional<ProductButtons> product_buttons(const std::string& prefix, int width,
                                                     int height, bool notice = false) {
    const auto product = models::ProductId::from_str(prefix + "0000000000");
    if (!product) return std::nullopt;
    ProductButtons buttons;
    if (product->family == models::ProductFamily::Ring) {
        buttons.family = "family:Ring";
        buttons.choice = fmt::format("size:{}", product->payload);
    } else {
        buttons.family = "family:K";
        buttons.choice = fmt::format("model:{}", product->payload);
    }

    // A context of its own, with the window's fonts and style, and the test's left current.
    ImGuiContext* const previous = ImGui::GetCurrentContext();
    ImGuiContext* const context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    const gui::Fonts fonts = gui::apply_scale(1.0f);
    unsigned char* pixels = nullptr;
    int atlas_width = 0;
    int atlas_height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);
    buttons.selected_rgb = rgb_of_imgui(ImGui::GetColorU32(ImGuiCol_ButtonActive));

    std::optional<ProductButtons> found;
    {
        HeadlessTabs home([] { return std::chrono::system_clock::now(); },
                          tabs::TextStyles{fonts.body, fonts.heading, 1.0f});
        if (notice) {
            home.handle->unprinted.copies = 2;
            home.handle->unprinted.product_serials = {prefix + "ABCDEFGHIJ"};
        }
        home.frame();
        if (home.click(buttons.family)) {
            // The row the family opened, drawn with the mouse away.
            io.MousePos = ImVec2(-1.0f, -1.0f);
            home.frame();
            const auto rect = [&](const std::string& name) -> std::optional<ButtonRect> {
                const auto it = home.items.find(name);
                if (it == home.items.end()) return std::nullopt;
                const auto [min, max] = it->second;
                return ButtonRect{static_cast<int>(min.x), static_cast<int>(min.y),
                                  static_cast<int>(max.x), static_cast<int>(max.y)};
            };
            const auto family = rect(buttons.family);
            const auto choice = rect(buttons.choice);
            // Size 5 is listed but disabled: the headless click tells.
            if (family && choice && home.click(buttons.choice) &&
                home.handle->selection == *product) {
                buttons.family_rect = *family;
                buttons.choice_rect = *choice;
                found = buttons;
            }
        }
    }
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
    return found;
}

// Whether `rect` of `image` shows its button selected: at least its outline's worth of pixels
// in the selected colour (a button neither selected nor pressed has none).
inline bool shows_selected(const WindowImage& image, const ButtonRect& rect, std::uint32_t rgb) {
    if (image.empty()) return false;
    int count = 0;
    for (int y = std::max(rect.top, 0); y < std::min(rect.bottom, image.height); ++y)
        for (int x = std::max(rect.left, 0); x < std::min(rect.right, image.width); ++x)
            count += image.at(x, y) == rgb;
    return count >= 2 * (rect.width() + rect.height());
}

// Selects the product of serial prefix `prefix` ("R07", "K03") in the station's `window` on the
// X display `display_name` (open as `display`) with two clicks, as the operator does, and waits
// until both buttons show the selection. A notice that appears above the selection meanwhile
// moves the buttons: the clicks are made again where they are then.
inline ::testing::AssertionResult select_product(
    const std::string& display_name, Display* display, Window window, const std::string& prefix,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    for (int attempt = 1; std::chrono::steady_clock::now() < deadline; ++attempt) {
        const WindowImage image = grab_window(display, window);
        if (image.empty()) {
            seen = "the window is not shown";
            std::this_thread::sleep_for(100ms);
            continue;
        }
        const bool notice = image.count(rgb_of_imgui(tabs::kBadgeFill)) > 0;
        const auto buttons = product_buttons(prefix, image.width, image.height, notice);
        if (!buttons) {
            return ::testing::AssertionFailure()
                   << "no buttons select the product " << prefix << " in a window of "
                   << image.width << " x " << image.height;
        }
        const auto selected = [&](const ButtonRect& rect) {
            return shows_selected(grab_window(display, window), rect, buttons->selected_rgb);
        };
        const auto click = [&](const ButtonRect& rect) {
            return click_at(display_name, window, rect.centre_x(), rect.centre_y());
        };
        const std::string where = fmt::format("attempt {}{}: {} at {}, {} at {}", attempt,
                                              notice ? " (below the notice)" : "", buttons->family,
                                              buttons->family_rect.describe(), buttons->choice,
                                              buttons->choice_rect.describe());
        if (!shows_selected(image, buttons->family_rect, buttons->selected_rgb)) {
            if (!click(buttons->family_rect))
                return ::testing::AssertionFailure() << "xdotool failed; " << where;
            if (!eventually([&] { return selected(buttons->family_rect); }, 3s)) {
                seen = where + ": the family's button did not show it selected";
                continue;
            }
        }
        if (!click(buttons->choice_rect))
            return ::testing::AssertionFailure() << "xdotool failed; " << where;
        if (eventually(
                [&] {
                    const WindowImage now = grab_window(display, window);
                    return shows_selected(now, buttons->family_rect, buttons->selected_rgb) &&
                           shows_selected(now, buttons->choice_rect, buttons->selected_rgb);
                },
                3s))
            return ::testing::AssertionSuccess();
        seen = where + ": the " + buttons->choice + " button did not show it selected";
    }
    return ::testing::AssertionFailure()
           << "the product " << prefix << " was not selected in the window; last " << seen;
}

}  // namespace pellion::testing

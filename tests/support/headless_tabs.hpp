#pragma once

// The tab viewer drawn headless as the window draws it, behind a handle whose answers the test
// gives: one window over the whole display each frame, the frame's text (ImGui's log) and vertex
// colours kept, and where each observed widget was drawn. The ImGui context is made before it
// (HeadlessContext, or the test's own) and destroyed after it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "support/fake_handle.hpp"
#include "support/headless_imgui.hpp"
#include "tabs/tab_context.hpp"

namespace pellion::testing {

// The current ImGui context for a test's lifetime, as create_headless_imgui makes it.
struct HeadlessContext {
    explicit HeadlessContext(float font_pixels = 28.0f) { create_headless_imgui(font_pixels); }
    ~HeadlessContext() { ImGui::DestroyContext(); }
    HeadlessContext(const HeadlessContext&) = delete;
    HeadlessContext& operator=(const HeadlessContext&) = delete;
};

// Pictures are not drawn headless: every one is the same texture.
struct NoImages : tabs::ImageSource {
    ImTextureID texture(std::string_view) override { return reinterpret_cast<ImTextureID>(1); }
};

class HeadlessTabs {
  public:
    explicit HeadlessTabs(tabs::WallClock wall_clock, tabs::TextStyles styles = tabs::TextStyles{})
        : tabs(std::unique_ptr<FakeHandle>(handle), now, std::move(wall_clock)), styles(styles) {
        tabs.observe_items([this](std::string_view name, ImVec2 min, ImVec2 max) {
            items[std::string(name)] = {min, max};
        });
        // The tab bar lays its tabs out from the second frame on.
        frame();
        frame();
    }

    // One frame 16 ms after the last.
    void frame() {
        now += std::chrono::milliseconds(16);
        draw_frame([this] { tabs.show(images, styles, now); }, drawn);
    }

    // Hover, press and release on the widget `name`, one frame each; false when it was not
    // drawn.
    bool click(const std::string& name) {
        return click_item(items, name, [this] { frame(); });
    }

    bool shown(const std::string& part) const { return drawn.text.find(part) != std::string::npos; }
    bool painted(ImU32 colour) const {
        return std::find(drawn.colours.begin(), drawn.colours.end(), colour) != drawn.colours.end();
    }

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    FakeHandle* handle = new FakeHandle;
    tabs::TabContext tabs;
    tabs::TextStyles styles;
    NoImages images;
    ItemRects items;
    DrawnFrame drawn;
};

}  // namespace pellion::testing

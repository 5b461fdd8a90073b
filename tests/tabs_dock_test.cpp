// The dock area in headless ImGui frames: one tab bar, 50 points high, with the "Home" and
// "History" tabs and no close button, drawing the home tab below it at start.

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "tabs/tab_context.hpp"

#include "support/fake_handle.hpp"
#include "support/headless_imgui.hpp"
#include "support/headless_tabs.hpp"

namespace {

using pellion::testing::FakeHandle;

class HeadlessImGui : public ::testing::Test {
  protected:
    HeadlessImGui() { pellion::testing::create_headless_imgui(); }
    ~HeadlessImGui() override { ImGui::DestroyContext(); }

    void frame() {
        pellion::testing::draw_frame([this] {
            tabs.show(images, pellion::tabs::TextStyles{}, std::chrono::steady_clock::now());
        });
    }

    FakeHandle* handle = new FakeHandle;
    pellion::tabs::TabContext tabs{std::unique_ptr<FakeHandle>(handle),
                                   std::chrono::steady_clock::now()};
    pellion::testing::NoImages images;
};

}  // namespace

TEST_F(HeadlessImGui, HomeAndHistoryTabsFiftyPointsHighWithoutCloseButton) {
    frame();
    frame();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_EQ(g.TabBars.GetAliveCount(), 1);
    ImGuiTabBar* bar = g.TabBars.GetByIndex(0);
    ASSERT_EQ(bar->Tabs.Size, 2);
    const char* titles[] = {"Home", "History"};
    for (int i = 0; i < 2; ++i) {
        std::string label = bar->GetTabName(&bar->Tabs[i]);
        EXPECT_EQ(label.substr(0, label.find("##")), titles[i]);  // the shown part of the label
        EXPECT_TRUE(bar->Tabs[i].Flags & ImGuiTabItemFlags_NoCloseButton);
    }
    EXPECT_EQ(bar->SelectedTabId, bar->Tabs[0].ID) << "Home opens at start";
    EXPECT_EQ(tabs.selected(), pellion::tabs::Tab::Home);
    EXPECT_FLOAT_EQ(bar->BarRect.GetHeight(), 50.0f);
    // The home tab was drawn in both frames: it polled the handle's news each time.
    EXPECT_EQ(handle->receive_order.size(), 6u);
    // The style is left as it was.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, ImGuiStyle().FramePadding.y);
}

TEST_F(HeadlessImGui, TabItemFillsTheBarWithItsTitleWhollyInside) {
    frame();
    frame();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiTabBar* bar = g.TabBars.GetByIndex(0);
    const ImRect bar_rect = bar->BarRect;
    ASSERT_FLOAT_EQ(bar_rect.GetHeight(), 50.0f);

    // The tab item is as high as the bar: it answers the mouse from the bar's top row of
    // pixels down to its bottom row, and not below it.
    const ImGuiID tab_id = bar->Tabs[0].ID;
    const float x = bar_rect.Min.x + bar->Tabs[0].Offset + bar->Tabs[0].Width / 2;
    auto hovered_at = [&](float y) {
        ImGui::GetIO().MousePos = ImVec2(x, y);
        frame();
        return g.HoveredId == tab_id;
    };
    EXPECT_TRUE(hovered_at(bar_rect.Min.y + 0.5f));
    EXPECT_TRUE(hovered_at(bar_rect.Max.y - 0.5f));
    EXPECT_FALSE(hovered_at(bar_rect.Max.y + 0.5f));

    // The title's glyphs lie inside the bar and are as high as the font makes them: nothing
    // was clipped away.
    ImGuiWindow* window = ImGui::FindWindowByName("##central");
    ASSERT_NE(window, nullptr);
    ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    std::vector<const ImFontGlyph*> glyphs;
    float glyph_top = FLT_MAX, glyph_bottom = -FLT_MAX;
    for (char c : std::string("Home")) {
        const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
        glyphs.push_back(glyph);
        glyph_top = std::min(glyph_top, glyph->Y0 * scale);
        glyph_bottom = std::max(glyph_bottom, glyph->Y1 * scale);
    }
    auto of_title = [&](const ImDrawVert& v) {
        return std::any_of(glyphs.begin(), glyphs.end(), [&](const ImFontGlyph* glyph) {
            return v.uv.x >= glyph->U0 && v.uv.x <= glyph->U1 && v.uv.y >= glyph->V0 &&
                   v.uv.y <= glyph->V1;
        });
    };
    float top = FLT_MAX, bottom = -FLT_MAX;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        if (!of_title(v)) continue;
        top = std::min(top, v.pos.y);
        bottom = std::max(bottom, v.pos.y);
    }
    ASSERT_LT(top, bottom) << "no title drawn";
    EXPECT_NEAR(bottom - top, glyph_bottom - glyph_top, 0.5f);
    EXPECT_GE(top, bar_rect.Min.y);
    EXPECT_LE(bottom, bar_rect.Max.y);
}

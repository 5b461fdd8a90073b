// The dock layer in headless ImGui frames: one tab bar, 50 points high, a tab per entry,
// no close button where the viewer says so.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/dock.hpp"

#include "support/headless_imgui.hpp"

namespace {

enum class FakeTab { Home };

struct FakeViewer {
    int drawn = 0;
    std::string title(FakeTab) const { return "Home"; }
    bool closeable(FakeTab) const { return false; }
    void ui(FakeTab) {
        ++drawn;
        ImGui::TextUnformatted("content");
    }
};

class HeadlessImGui : public ::testing::Test {
  protected:
    HeadlessImGui() { pellion::testing::create_headless_imgui(); }
    ~HeadlessImGui() override { ImGui::DestroyContext(); }

    void frame(FakeViewer& viewer) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
        pellion::gui::show_dock(state, viewer, pellion::gui::DockStyle{50.0f});
        ImGui::End();
        ImGui::Render();
    }

    pellion::gui::DockState<FakeTab> state{{FakeTab::Home}};
};

}  // namespace

TEST_F(HeadlessImGui, OneHomeTabFiftyPointsHighWithoutCloseButton) {
    FakeViewer viewer;
    frame(viewer);
    frame(viewer);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_EQ(g.TabBars.GetAliveCount(), 1);
    ImGuiTabBar* bar = g.TabBars.GetByIndex(0);
    ASSERT_EQ(bar->Tabs.Size, 1);
    std::string label = bar->GetTabName(&bar->Tabs[0]);
    EXPECT_EQ(label.substr(0, label.find("##")), "Home");  // the shown part of the label
    EXPECT_TRUE(bar->Tabs[0].Flags & ImGuiTabItemFlags_NoCloseButton);
    EXPECT_FLOAT_EQ(bar->BarRect.GetHeight(), 50.0f);
    EXPECT_EQ(viewer.drawn, 2);
    // The style is left as it was.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, ImGuiStyle().FramePadding.y);
}

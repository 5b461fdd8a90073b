// The dock area in headless ImGui frames: one tab bar, 50 points high, with the "Home" tab and
// no close button, drawing the home tab below it.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "tabs/tab_context.hpp"

#include "support/fake_handle.hpp"
#include "support/headless_imgui.hpp"

namespace {

using pellion::testing::FakeHandle;

struct NoImages : pellion::tabs::ImageSource {
    ImTextureID texture(std::string_view) override { return reinterpret_cast<ImTextureID>(1); }
};

class HeadlessImGui : public ::testing::Test {
  protected:
    HeadlessImGui() { pellion::testing::create_headless_imgui(); }
    ~HeadlessImGui() override { ImGui::DestroyContext(); }

    void frame() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
        tabs.show(images, pellion::tabs::TextStyles{}, std::chrono::steady_clock::now());
        ImGui::End();
        ImGui::Render();
    }

    FakeHandle* handle = new FakeHandle;
    pellion::tabs::TabContext tabs{std::unique_ptr<FakeHandle>(handle),
                                   std::chrono::steady_clock::now()};
    NoImages images;
};

}  // namespace

TEST_F(HeadlessImGui, OneHomeTabFiftyPointsHighWithoutCloseButton) {
    frame();
    frame();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_EQ(g.TabBars.GetAliveCount(), 1);
    ImGuiTabBar* bar = g.TabBars.GetByIndex(0);
    ASSERT_EQ(bar->Tabs.Size, 1);
    std::string label = bar->GetTabName(&bar->Tabs[0]);
    EXPECT_EQ(label.substr(0, label.find("##")), "Home");  // the shown part of the label
    EXPECT_TRUE(bar->Tabs[0].Flags & ImGuiTabItemFlags_NoCloseButton);
    EXPECT_FLOAT_EQ(bar->BarRect.GetHeight(), 50.0f);
    // The home tab was drawn in both frames: it polled the handle's news each time.
    EXPECT_EQ(handle->receive_order.size(), 6u);
    // The style is left as it was.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, ImGuiStyle().FramePadding.y);
}

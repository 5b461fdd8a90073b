// The window's look at a display's content scale: fonts rasterised at the scaled pixel size
// and the style's sizes scaled from the defaults, in a window-less GUI context.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/window.hpp"

namespace pellion::gui {
namespace {

class ApplyScale : public ::testing::Test {
  protected:
    ApplyScale() { ImGui::CreateContext(); }
    ~ApplyScale() override { ImGui::DestroyContext(); }

    // Builds the atlas as the renderer does before uploading it.
    static bool atlas_builds() {
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        return pixels && width > 0 && height > 0;
    }

    static void expect_style_scaled(float scale) {
        ImGuiStyle want;
        ImGui::StyleColorsDark(&want);
        want.ScaleAllSizes(scale);
        const ImGuiStyle& style = ImGui::GetStyle();
        EXPECT_FLOAT_EQ(style.WindowPadding.x, want.WindowPadding.x);
        EXPECT_FLOAT_EQ(style.FramePadding.x, want.FramePadding.x);
        EXPECT_FLOAT_EQ(style.FramePadding.y, want.FramePadding.y);
        EXPECT_FLOAT_EQ(style.ItemSpacing.y, want.ItemSpacing.y);
        EXPECT_FLOAT_EQ(style.ScrollbarSize, want.ScrollbarSize);
        EXPECT_FLOAT_EQ(style.TabRounding, want.TabRounding);
        EXPECT_EQ(style.Colors[ImGuiCol_WindowBg].x, want.Colors[ImGuiCol_WindowBg].x);
    }
};

TEST_F(ApplyScale, FontsAtTheScaledPixelSizeAndTheStyleScaledFromTheDefaults) {
    // A change of monitor may go either way; each look starts from the defaults again.
    for (float scale : {1.0f, 2.0f, 1.5f, 1.0f}) {
        SCOPED_TRACE(::testing::Message() << "scale " << scale);
        const Fonts fonts = apply_scale(scale);
        ASSERT_TRUE(fonts.body && fonts.heading && fonts.list);
        ASSERT_TRUE(atlas_builds());
        EXPECT_FLOAT_EQ(fonts.body->FontSize, 28.0f * scale);
        EXPECT_FLOAT_EQ(fonts.heading->FontSize, 50.0f * scale);
        EXPECT_FLOAT_EQ(fonts.list->FontSize, 21.0f * scale);
        EXPECT_EQ(ImGui::GetIO().FontDefault, fonts.body);
        // Only the fonts of this look are left in the atlas.
        EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 3);
        // Sharp rather than stretched.
        EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.0f);
        EXPECT_FLOAT_EQ(fonts.body->Scale, 1.0f);
        expect_style_scaled(scale);
    }
}

TEST(UsableScale, BrokenReportsMeanOnePixelPerPoint) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float reported;
        float used;
    } cases[] = {{1.0f, 1.0f},  {2.0f, 2.0f}, {1.25f, 1.25f}, {0.0f, 1.0f},
                 {-2.0f, 1.0f}, {nan, 1.0f},  {inf, 1.0f},    {1000.0f, 1.0f}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(usable_scale(c.reported), c.used) << "reported " << c.reported;
    }
}

}  // namespace
}  // namespace pellion::gui

#pragma once

// Dear ImGui without a window: frames are built and rendered into draw lists that tests read.

#include <imgui.h>

namespace pellion::testing {

// Creates the current context with a 900 × 500 display, nothing saved between runs and the
// built-in font at `font_pixels`, its atlas built. Returns the font.
inline ImFont* create_headless_imgui(float font_pixels = 28.0f) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(900, 500);
    ImFontConfig config;
    config.SizePixels = font_pixels;
    ImFont* font = io.Fonts->AddFontDefault(&config);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    return font;
}

}  // namespace pellion::testing

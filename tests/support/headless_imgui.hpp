#pragma once

// Dear ImGui without a window: frames are built and rendered into draw lists that tests read.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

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

// What one headless frame drew: its text (ImGui's log) and the colours of its vertices.
struct DrawnFrame {
    std::string text;
    std::vector<ImU32> colours;
};

// One frame as the window draws it: one window over the whole display, `draw` inside it.
// `drawn`, when given, gets what it drew (the text log costs time: a benchmark passes none).
template <class Draw>
void draw_frame(Draw&& draw, DrawnFrame* drawn = nullptr) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
    if (drawn) ImGui::LogToBuffer();
    draw();
    // End() finishes the log and empties its buffer.
    if (drawn) drawn->text = ImGui::GetCurrentContext()->LogBuffer.c_str();
    ImGui::End();
    ImGui::Render();
    if (!drawn) return;
    drawn->colours.clear();
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) drawn->colours.push_back(v.col);
}
template <class Draw>
void draw_frame(Draw&& draw, DrawnFrame& drawn) {
    draw_frame(std::forward<Draw>(draw), &drawn);
}

// Where each widget an observer reported was drawn: its name, then its corners.
using ItemRects = std::map<std::string, std::pair<ImVec2, ImVec2>>;

// Hover, press and release on the widget `name` of `items`, one `frame` each, as a mouse does;
// false when no such widget was drawn.
template <class Frame>
bool click_item(const ItemRects& items, const std::string& name, Frame&& frame) {
    const auto it = items.find(name);
    if (it == items.end()) return false;
    const auto [min, max] = it->second;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    return true;
}

}  // namespace pellion::testing

#pragma once

// A small dock area: one group of tabs shown as a tab bar above the active tab's content.
// The viewer answers `title(tab)`, `closeable(tab)` and draws with `ui(tab)`.

#include <string>
#include <vector>

#include <imgui.h>

namespace pellion::gui {

template <class Tab>
struct DockState {
    std::vector<Tab> tabs;
};

struct DockStyle {
    float tab_bar_height = 50.0f;
};

template <class Tab, class Viewer>
void show_dock(DockState<Tab>& state, Viewer& viewer, const DockStyle& style) {
    // The bar takes its height from the frame padding current at BeginTabBar.
    float padding_y = (style.tab_bar_height - ImGui::GetFontSize()) / 2.0f;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, padding_y > 0 ? padding_y : 0));
    bool bar = ImGui::BeginTabBar("##dock", ImGuiTabBarFlags_None);
    ImGui::PopStyleVar();
    if (!bar) return;
    for (std::size_t i = 0; i < state.tabs.size(); ++i) {
        const Tab& tab = state.tabs[i];
        std::string label = viewer.title(tab) + "##tab" + std::to_string(i);
        bool open = true;
        bool* p_open = viewer.closeable(tab) ? &open : nullptr;
        if (ImGui::BeginTabItem(label.c_str(), p_open)) {
            ImGui::BeginChild("##tab_content", ImVec2(0, 0), false);
            viewer.ui(tab);
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
    }
    ImGui::EndTabBar();
}

}  // namespace pellion::gui

#pragma once

// A small dock area: one group of tabs shown as a tab bar above the active tab's content.
// The viewer answers `title(tab)`, `closeable(tab)` and draws with `ui(tab)`; a viewer with
// `bar_trailer(min, max)` also draws into the tab bar row right of the last tab.

#include <algorithm>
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
    // The bar takes its height from the frame padding current at BeginTabBar, and each tab
    // item from the one current at its BeginTabItem: both get the same, so that the items fill
    // the bar and the title, placed below the bar's padding, is not cut off at their bottom.
    float padding_y = (style.tab_bar_height - ImGui::GetFontSize()) / 2.0f;
    const ImVec2 padding(ImGui::GetStyle().FramePadding.x, padding_y > 0 ? padding_y : 0);
    const ImVec2 bar_min = ImGui::GetCursorScreenPos();
    const ImVec2 bar_max(bar_min.x + ImGui::GetContentRegionAvail().x,
                         bar_min.y + style.tab_bar_height);
    float tabs_right = bar_min.x;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    bool bar = ImGui::BeginTabBar("##dock", ImGuiTabBarFlags_None);
    ImGui::PopStyleVar();
    if (!bar) return;
    for (std::size_t i = 0; i < state.tabs.size(); ++i) {
        const Tab& tab = state.tabs[i];
        std::string label = viewer.title(tab) + "##tab" + std::to_string(i);
        bool open = true;
        bool* p_open = viewer.closeable(tab) ? &open : nullptr;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
        bool selected = ImGui::BeginTabItem(label.c_str(), p_open);
        ImGui::PopStyleVar();
        tabs_right = std::max(tabs_right, ImGui::GetItemRectMax().x);
        if (selected) {
            ImGui::BeginChild("##tab_content", ImVec2(0, 0), false);
            viewer.ui(tab);
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
    }
    ImGui::EndTabBar();
    if constexpr (requires { viewer.bar_trailer(ImVec2(), ImVec2()); }) {
        const float gap = ImGui::GetStyle().ItemSpacing.x;
        viewer.bar_trailer(ImVec2(tabs_right + gap, bar_min.y), bar_max);
    }
}

}  // namespace pellion::gui

#include "tabs/tab_context.hpp"

#include <algorithm>
#include <mutex>

#include <imgui.h>

#include "tabs/health_line.hpp"

namespace pellion::tabs {

TabContext::TabContext(std::unique_ptr<BackgroundThreadHandle> handle, Clock::time_point now)
    : handle_(std::move(handle)), home_(now) {}

void TabContext::share_context(std::shared_ptr<GuiContext> context) {
    UiContextContainer container = handle_->get_ui_context_container();
    if (!container) return;
    std::lock_guard lock(container->mutex);
    if (container->context) return;
    container->context = std::move(context);
    if (container->close_requested) container->context->request_close();
}

void TabContext::unshare_context() {
    UiContextContainer container = handle_->get_ui_context_container();
    if (!container) return;
    std::lock_guard lock(container->mutex);
    container->context.reset();
}

TabContext::~TabContext() {
    if (handle_) unshare_context();
}

std::string TabContext::title(Tab tab) const {
    switch (tab) {
        case Tab::Home:
            return "Home";
    }
    return {};
}

void TabContext::show(ImageSource& images, const TextStyles& styles, Clock::time_point now) {
    // The bar takes its height from the frame padding current at BeginTabBar, and the tab item
    // from the one current at its BeginTabItem: both get the same, so that the item fills the
    // bar and its title, placed below the bar's padding, is not cut off at its bottom.
    const float bar_height = kTabBarHeight * styles.scale;
    const ImVec2 padding(ImGui::GetStyle().FramePadding.x,
                         std::max(0.0f, (bar_height - ImGui::GetFontSize()) / 2.0f));
    const ImVec2 bar_min = ImGui::GetCursorScreenPos();
    const ImVec2 bar_max(bar_min.x + ImGui::GetContentRegionAvail().x, bar_min.y + bar_height);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    const bool bar = ImGui::BeginTabBar("##dock", ImGuiTabBarFlags_None);
    ImGui::PopStyleVar();
    if (!bar) return;
    // No open flag: the tab has no close button.
    const std::string label = title(Tab::Home) + "##tab0";
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    const bool selected = ImGui::BeginTabItem(label.c_str(), nullptr);
    ImGui::PopStyleVar();
    const float tab_right = ImGui::GetItemRectMax().x;
    if (selected) {
        ImGui::BeginChild("##tab_content", ImVec2(0, 0), false);
        ui(Tab::Home, images, styles, now);
        ImGui::EndChild();
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
    // The rest of the bar's row holds the health line, as this frame's `ui` read it.
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    if (styles.body) ImGui::PushFont(styles.body);
    draw_health_line(home_.health, ImVec2(tab_right + gap, bar_min.y), bar_max);
    if (styles.body) ImGui::PopFont();
}

void TabContext::ui(Tab tab, ImageSource& images, const TextStyles& styles, Clock::time_point now) {
    switch (tab) {
        case Tab::Home: {
            if (styles.body) ImGui::PushFont(styles.body);
            const Backdrop backdrop = home_.update(*handle_, now);
            draw_home(home_, *handle_, images, backdrop, now, styles.scale, observer_);
            if (styles.body) ImGui::PopFont();
            break;
        }
    }
}

}  // namespace pellion::tabs

#include "tabs/tab_context.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <imgui.h>

#include "core/log.hpp"
#include "station/ui_context.hpp"
#include "tabs/health_line.hpp"
#include "tabs/history_view.hpp"

namespace pellion::tabs {
namespace {

constexpr auto kLogTarget = "pellion::tabs";

}  // namespace

TabContext::TabContext(std::unique_ptr<background_thread::BackgroundThreadHandle> handle,
                       Clock::time_point now, WallClock wall_clock)
    : handle_(std::move(handle)), home_(now), wall_clock_(std::move(wall_clock)) {}

void TabContext::share_context(std::shared_ptr<station::GuiContext> context) {
    station::UiContextContainer container = handle_->get_ui_context_container();
    if (!container) return;
    std::lock_guard lock(container->mutex);
    if (container->context) return;
    container->context = std::move(context);
    if (container->close_requested) container->context->request_close();
}

void TabContext::unshare_context() {
    station::UiContextContainer container = handle_->get_ui_context_container();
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
        case Tab::History:
            return "History";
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
    const Tab before = selected_;
    float tab_right = bar_min.x;
    int index = 0;
    for (const Tab tab : {Tab::Home, Tab::History}) {
        // No open flag: the tabs have no close button.
        const std::string label = fmt::format("{}##tab{}", title(tab), index++);
        const ImGuiTabItemFlags flags = switch_to_ == tab ? ImGuiTabItemFlags_SetSelected : 0;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
        const bool selected = ImGui::BeginTabItem(label.c_str(), nullptr, flags);
        ImGui::PopStyleVar();
        tab_right = ImGui::GetItemRectMax().x;
        if (observer_)
            observer_("tab:" + title(tab), ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (!selected) continue;
        if (switch_to_ == tab) switch_to_.reset();
        if (tab != before) LOG_DEBUG(kLogTarget, "Tab {} selected", title(tab));
        selected_ = tab;
        // Opening the list asks for what the journal holds now.
        if (tab == Tab::History && before != Tab::History)
            history_.refresh(*handle_, wall_clock_());
        ImGui::BeginChild("##tab_content", ImVec2(0, 0), false);
        ui(tab, images, styles, now);
        ImGui::EndChild();
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
    // The tab bar takes a new selection at the next frame: ask for it.
    if (switch_to_) {
        if (station::UiContextContainer container = handle_->get_ui_context_container())
            request_repaint(container);
    }
    // The rest of the bar's row holds the health line, as this frame's `ui` read it.
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    if (styles.body) ImGui::PushFont(styles.body);
    // The speaker's state is read from the handle, which never waits; its click goes back
    // there, and the background side keeps it.
    const bool sound_on = handle_->sound_on();
    const SpeakerButton speaker = draw_health_line(home_.health, ImVec2(tab_right + gap, bar_min.y),
                                                   bar_max, nullptr, now, sound_on);
    if (observer_) observer_("sound", speaker.min, speaker.max);
    if (speaker.clicked) handle_->set_sound_on(!sound_on);
    if (styles.body) ImGui::PopFont();
}

void TabContext::ui(Tab tab, ImageSource& images, const TextStyles& styles, Clock::time_point now) {
    // The scanner looks a label's product serial up in History only while it is drawn.
    if (history_shared_ != (tab == Tab::History)) {
        history_shared_ = tab == Tab::History;
        if (station::UiContextContainer container = handle_->get_ui_context_container())
            station::set_history_open(container, history_shared_);
    }
    switch (tab) {
        case Tab::Home: {
            if (styles.body) ImGui::PushFont(styles.body);
            const Backdrop backdrop = home_.update(*handle_, now);
            draw_home(home_, *handle_, images, backdrop, now, styles.scale, observer_);
            if (styles.body) ImGui::PopFont();
            break;
        }
        case Tab::History: {
            ImFont* font = styles.list ? styles.list : styles.body;
            if (font) ImGui::PushFont(font);
            // Scans go on to the home tab while the list is open, and bring it back, so that
            // the operator sees them; a scanned label's product serial is looked up here.
            const Clock::time_point last_news = home_.last_update;
            home_.update(*handle_, now);
            if (home_.last_update != last_news) switch_to_ = Tab::Home;
            if (station::UiContextContainer container = handle_->get_ui_context_container()) {
                if (auto serial = station::take_lookup(container))
                    history_.find_scanned(*handle_, std::move(*serial));
            }
            draw_history(history_, *handle_, wall_clock_(), styles.scale, observer_);
            if (font) ImGui::PopFont();
            break;
        }
    }
}

}  // namespace pellion::tabs

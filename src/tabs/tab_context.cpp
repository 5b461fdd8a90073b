#include "tabs/tab_context.hpp"

#include <mutex>

#include "tabs/health_line.hpp"

namespace pellion::tabs {

TabContext::TabContext(std::unique_ptr<BackgroundThreadHandle> handle, Clock::time_point now)
    : handle_(std::move(handle)), home_(now) {}

void TabContext::share_context(std::shared_ptr<GuiContext> context) {
    UiContextContainer container = handle_->get_ui_context_container();
    if (!container) return;
    std::lock_guard lock(container->mutex);
    if (!container->context) container->context = std::move(context);
}

std::string TabContext::title(Tab tab) const {
    switch (tab) {
        case Tab::Home:
            return "Home";
    }
    return {};
}

bool TabContext::closeable(Tab tab) const {
    switch (tab) {
        case Tab::Home:
            return false;
    }
    return false;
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

void TabContext::draw_health(ImVec2 min, ImVec2 max, const TextStyles& styles) {
    if (styles.body) ImGui::PushFont(styles.body);
    draw_health_line(home_.health, min, max);
    if (styles.body) ImGui::PopFont();
}

}  // namespace pellion::tabs

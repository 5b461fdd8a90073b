#pragma once

// The dock's tab viewer: gives each tab its title and draws its content. It owns the handle to
// the background thread and the home tab's state.

#include <memory>
#include <string>

#include "background_thread_handle.hpp"
#include "station_types.hpp"
#include "tabs/home.hpp"
#include "tabs/home_view.hpp"

namespace pellion::tabs {

enum class Tab { Home };

class TabContext {
  public:
    TabContext(std::unique_ptr<BackgroundThreadHandle> handle, Clock::time_point now);

    // Lets the background tasks ask this GUI context for repaints; the first context stored
    // stays.
    void share_context(std::shared_ptr<GuiContext> context);

    std::string title(Tab tab) const;
    bool closeable(Tab tab) const;

    // Draws the tab's content into the current ImGui window: takes the news from the handle,
    // runs the timers, then draws in the body font.
    void ui(Tab tab, ImageSource& images, const TextStyles& styles, Clock::time_point now);

    // Draws the health line, as this frame's `ui` read it, into the row from `min` to `max`.
    void draw_health(ImVec2 min, ImVec2 max, const TextStyles& styles);

    BackgroundThreadHandle& handle() { return *handle_; }
    Home& home() { return home_; }
    const Home& home() const { return home_; }

    // Reports where each clickable widget is drawn from the next frame on (see ItemObserver).
    void observe_items(ItemObserver observer) { observer_ = std::move(observer); }

  private:
    std::unique_ptr<BackgroundThreadHandle> handle_;
    Home home_;
    ItemObserver observer_;
};

}  // namespace pellion::tabs

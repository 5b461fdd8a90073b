#pragma once

// The tab viewer: the dock area's tab bar with the program's one tab, its title and its
// content. It owns the handle to the background thread and the home tab's state.

#include <memory>
#include <string>

#include "background_thread/background_thread_handle.hpp"
#include "models/station_types.hpp"
#include "tabs/home.hpp"
#include "tabs/home_view.hpp"

namespace pellion::tabs {

enum class Tab { Home };

inline constexpr float kTabBarHeight = 50.0f;  // points, scaled by TextStyles::scale

class TabContext {
  public:
    TabContext(std::unique_ptr<BackgroundThreadHandle> handle, Clock::time_point now);

    // Lets the background tasks ask this GUI context for repaints; the first context stored
    // stays.
    void share_context(std::shared_ptr<GuiContext> context);
    // Takes the GUI context out of the shared container again, under its lock: once this
    // returns, no background task is asking it for anything. Done before the window goes, and
    // by the destructor.
    void unshare_context();
    ~TabContext();
    TabContext(TabContext&&) = default;

    std::string title(Tab tab) const;

    // The dock area in the current ImGui window: a tab bar kTabBarHeight points high with the
    // "Home" tab, which has no close button, the tab's content below it, and the health line in the
    // bar's row right of the tab.
    void show(ImageSource& images, const TextStyles& styles, Clock::time_point now);

    // Draws the tab's content into the current ImGui window: takes the news from the handle,
    // runs the timers, then draws in the body font.
    void ui(Tab tab, ImageSource& images, const TextStyles& styles, Clock::time_point now);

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

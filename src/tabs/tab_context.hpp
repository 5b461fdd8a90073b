#pragma once

// The tab viewer: the dock area's tab bar with the program's tabs, "Home" and "History", their
// titles and content. It owns the handle to the background thread and the tabs' state.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "background_thread/background_thread_handle.hpp"
#include "models/station_types.hpp"
#include "station/ui_context.hpp"
#include "tabs/history.hpp"
#include "tabs/home.hpp"
#include "tabs/home_view.hpp"

namespace pellion::tabs {

enum class Tab { Home, History };

using WallClock = std::function<models::RecordTime()>;

inline constexpr float kTabBarHeight = 50.0f;  // points, scaled by TextStyles::scale

class TabContext {
  public:
    TabContext(
        std::unique_ptr<background_thread::BackgroundThreadHandle> handle, Clock::time_point now,
        WallClock wall_clock = [] { return std::chrono::system_clock::now(); });

    // Lets the background tasks ask this GUI context for repaints; the first context stored
    // stays.
    void share_context(std::shared_ptr<station::GuiContext> context);
    // Takes the GUI context out of the shared container again, under its lock: once this
    // returns, no background task is asking it for anything. Done before the window goes, and
    // by the destructor.
    void unshare_context();
    ~TabContext();
    TabContext(TabContext&&) = default;

    std::string title(Tab tab) const;

    // The dock area in the current ImGui window: a tab bar kTabBarHeight points high with the
    // "Home" and "History" tabs, which have no close button, the selected tab's content below
    // it, and the health line in the bar's row right of the tabs. "Home" opens at start; a scan
    // while "History" is open switches back to it, but for a label's product serial, which
    // History looks up.
    void show(ImageSource& images, const TextStyles& styles, Clock::time_point now);

    // Draws the tab's content into the current ImGui window: takes the news from the handle,
    // runs the timers, then draws in the body font. The home tab's news and timers run for
    // "History" too; news there asks for the switch back to "Home".
    void ui(Tab tab, ImageSource& images, const TextStyles& styles, Clock::time_point now);

    // The tab drawn by the last `show`, and the one it switches to at the next.
    Tab selected() const { return selected_; }
    std::optional<Tab> switching_to() const { return switch_to_; }
    // Selects `tab` from the next `show` on, as a click on its title does.
    void select(Tab tab) { switch_to_ = tab; }

    background_thread::BackgroundThreadHandle& handle() { return *handle_; }
    Home& home() { return home_; }
    const Home& home() const { return home_; }
    History& history() { return history_; }

    // Reports where each clickable widget is drawn from the next frame on (see ItemObserver).
    void observe_items(ItemObserver observer) { observer_ = std::move(observer); }

  private:
    std::unique_ptr<background_thread::BackgroundThreadHandle> handle_;
    Home home_;
    History history_;
    WallClock wall_clock_;
    Tab selected_ = Tab::Home;
    std::optional<Tab> switch_to_;
    // What the scanner was last told of the History tab being open.
    bool history_shared_ = false;
    ItemObserver observer_;
};

}  // namespace pellion::tabs

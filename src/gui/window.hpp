#pragma once

// The native window: GLFW with an OpenGL 3.3 core context and Dear ImGui, drawing frames only
// when input arrives or a repaint is requested. Sizes are given in logical points; the window
// multiplies them by the display's content scale (pixels per point).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "models/station_types.hpp"
#include "station/ui_context.hpp"

struct ImFont;

namespace pellion::gui {

struct WindowOptions {
    std::string title = "Pellion";
    int width = 900;  // initial inner size in points
    int height = 500;
};

struct Fonts {
    ImFont* body = nullptr;     // 28 points, the default font
    ImFont* heading = nullptr;  // 50 points
    ImFont* list = nullptr;     // 21 points, the History tab's
};

// What the application gets on each frame.
struct Frame {
    std::shared_ptr<station::GuiContext> context;
    const Fonts& fonts;
    float scale = 1.0f;  // pixels per point: multiply every size given in points
};

// Builds the fonts anew at `scale` pixels per point in the current GUI context's atlas, which is
// cleared first (the renderer must upload it again), and gives the context the dark style with
// all of its sizes scaled from the defaults.
Fonts apply_scale(float scale);

// The content scale to use for what the windowing layer reports: 1 when the value is unusable.
float usable_scale(float reported);

// The application run in the window: a frame callback and an exit callback.
class App {
  public:
    virtual ~App() = default;
    virtual void update(Frame& frame) = 0;
    // Called once when the window is about to close, also when a frame threw. An error ends
    // `run_native` with that error.
    virtual core::Result<void> on_exit() = 0;
};

// Called once; may own what the application takes over, such as the background handle.
using AppFactory = std::move_only_function<std::unique_ptr<App>()>;

// Requests to bring the window to the front (another start of the program was refused). Safe
// from any thread, before the window exists (the request waits for it) and after it is gone.
class RaiseRequests {
  public:
    void request();
    // Whether a request came since the last call.
    bool take();
    // While set, each request also calls `wake` (under the lock, so never after it is unset).
    void set_wake(std::function<void()> wake);

  private:
    std::mutex mutex_;
    bool pending_ = false;
    std::function<void()> wake_;
};

// Opens the window and runs its event loop on the calling thread until it is closed. The
// factory is called once the window and its GUI context exist; on failure before that it is
// discarded unused. Every way out of the loop, a frame's exception included, calls the exit
// callback and tears the window down before returning or passing the exception on.
// `raise`, when given, brings the window to the front and asks for the operator's attention.
core::Result<void> run_native(const WindowOptions& options, AppFactory factory,
                              std::shared_ptr<RaiseRequests> raise = nullptr);

}  // namespace pellion::gui

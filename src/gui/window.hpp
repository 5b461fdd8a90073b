#pragma once

// The native window: GLFW with an OpenGL 3.3 core context and Dear ImGui, drawing frames only
// when input arrives or a repaint is requested. Sizes are given in logical points; the window
// multiplies them by the display's content scale (pixels per point).

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "models/station_types.hpp"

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
};

// What the application gets on each frame.
struct Frame {
    std::shared_ptr<GuiContext> context;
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
    // Called once when the window is about to close.
    virtual void on_exit() = 0;
};

// Called once; may own what the application takes over, such as the background handle.
using AppFactory = std::move_only_function<std::unique_ptr<App>()>;

// Opens the window and runs its event loop on the calling thread until it is closed. The
// factory is called once the window and its GUI context exist; on failure before that it is
// discarded unused.
Result<void> run_native(const WindowOptions& options, AppFactory factory);

}  // namespace pellion::gui

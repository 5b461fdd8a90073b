#pragma once

// The native window: GLFW with an OpenGL 3.3 core context and Dear ImGui, drawing frames only
// when input arrives or a repaint is requested.

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "models/station_types.hpp"

struct ImFont;

namespace pellion::gui {

struct WindowOptions {
    std::string title = "Pellion";
    int width = 900;
    int height = 500;
};

struct Fonts {
    ImFont* body = nullptr;     // 28 px, the default font
    ImFont* heading = nullptr;  // 50 px
};

// What the application gets on each frame.
struct Frame {
    std::shared_ptr<GuiContext> context;
    const Fonts& fonts;
};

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

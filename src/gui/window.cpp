#include "gui/window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "core/log.hpp"
#include "core/station_exit.hpp"
#include "station/ui_context.hpp"

// Xlib's macros (None, Bool, Status) would clash with names above: include it last.
#include <X11/Xlib.h>

extern "C" const unsigned char pellion_font_dejavu_sans[];
extern "C" const std::size_t pellion_font_dejavu_sans_size;

namespace pellion::gui {
namespace {

constexpr auto kGlfwLogTarget = "glfw";
constexpr auto kLogTarget = "pellion::gui::window";
constexpr float kBodyFontSize = 28.0f;
constexpr float kHeadingFontSize = 50.0f;
// The History list: its serials and outcomes side by side in the window's 900 points.
constexpr float kListFontSize = 21.0f;

// Repaint and close requests from any thread wake the event loop with an empty event. After
// `close` no request reaches GLFW: a request already inside has finished, under the same lock.
class GlfwGuiContext final : public station::GuiContext {
  public:
    void request_repaint() override {
        std::lock_guard lock(mutex_);
        if (alive_) glfwPostEmptyEvent();
    }
    void request_close() override {
        close_requested_ = true;
        request_repaint();
    }
    bool close_requested() const { return close_requested_; }
    void close() {
        std::lock_guard lock(mutex_);
        alive_ = false;
    }

  private:
    std::mutex mutex_;
    bool alive_ = true;
    std::atomic<bool> close_requested_{false};
};

// Runs `undo` when the scope ends, whichever way it ends: each step of the window's set-up is
// undone in reverse order on every path out, a frame's exception included.
template <class Undo>
class Undoer {
  public:
    explicit Undoer(Undo undo) : undo_(std::move(undo)) {}
    ~Undoer() { undo_(); }
    Undoer(const Undoer&) = delete;
    Undoer& operator=(const Undoer&) = delete;

  private:
    Undo undo_;
};

// What our window callbacks leave for the event loop: input needs a second frame so that
// ImGui's state settles after a click (the ImGui backend chains to these callbacks), and a new
// content scale is applied between two frames.
struct WindowEvents {
    bool input_pending = false;
    float content_scale = 1.0f;
};

WindowEvents& events_of(GLFWwindow* window) {
    return *static_cast<WindowEvents*>(glfwGetWindowUserPointer(window));
}

void mark_input(GLFWwindow* window) {
    events_of(window).input_pending = true;
}

float content_scale(GLFWwindow* window) {
    float x = 1.0f;
    float y = 1.0f;
    glfwGetWindowContentScale(window, &x, &y);
    return usable_scale(x);
}

// Xlib ends the process when the display connection breaks, after calling this handler; the log
// is the only place where the operator's reason for the stop can be left. It may run on any
// thread that talks to the display (repaint requests come from the background thread).
int on_display_lost(Display* display) {
    static std::atomic_flag logged = ATOMIC_FLAG_INIT;
    if (!logged.test_and_set()) {
        // errno holds whatever the last read left (often EAGAIN): it does not tell the cause.
        const char* name = display ? DisplayString(display) : nullptr;
        LOG_ERROR(kLogTarget, "Lost the connection to display '{}': the X server went away",
                  name ? name : "");
    }
    // Xlib would call exit(1) next, which runs the destructors of statics while the station's
    // threads still use them: end here instead, with the log on disk, as main does for work
    // left behind.
    core::end_process_now(1);
}

std::string glfw_error_text() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? description : "unknown GLFW error";
}

// Another start of the program was refused: show this window to the operator instead.
void bring_to_front(GLFWwindow* window) {
    LOG_INFO(kLogTarget, "Another start of Pellion was refused; raising the window");
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
    glfwShowWindow(window);
    glfwFocusWindow(window);
    glfwRequestWindowAttention(window);
}

void log_scale(GLFWwindow* window, float scale) {
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window, &width, &height);
    LOG_DEBUG(kLogTarget, "Content scale {}: window {} x {} pixels, text {} and {} pixels", scale,
              width, height, kBodyFontSize * scale, kHeadingFontSize * scale);
}

}  // namespace

float usable_scale(float reported) {
    // Anything outside this range is a broken report, not a display.
    if (!std::isfinite(reported) || reported < 0.25f || reported > 16.0f) return 1.0f;
    return reported;
}

Fonts apply_scale(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // static data in the binary
    // Latin-1, and the dash and ellipsis of the History tab.
    static const ImWchar kGlyphs[] = {0x0020, 0x00FF, 0x2013, 0x2014, 0x2026, 0x2026, 0};
    config.GlyphRanges = kGlyphs;
    auto* data = const_cast<unsigned char*>(pellion_font_dejavu_sans);
    auto size = static_cast<int>(pellion_font_dejavu_sans_size);
    // Glyphs rasterised at the pixel size they are shown at stay sharp.
    Fonts fonts;
    fonts.body = io.Fonts->AddFontFromMemoryTTF(data, size, kBodyFontSize * scale, &config);
    fonts.heading = io.Fonts->AddFontFromMemoryTTF(data, size, kHeadingFontSize * scale, &config);
    fonts.list = io.Fonts->AddFontFromMemoryTTF(data, size, kListFontSize * scale, &config);
    io.FontDefault = fonts.body;

    // Scaled from a fresh style: scaling the current one again would compound.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ScaleAllSizes(scale);
    ImGui::GetStyle() = style;
    return fonts;
}

void RaiseRequests::request() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    if (wake_) wake_();
}

bool RaiseRequests::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
}

void RaiseRequests::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

core::Result<void> run_native(const WindowOptions& options, AppFactory factory,
                              std::shared_ptr<RaiseRequests> raise) {
    if (!glfwInit()) return core::fail(glfw_error_text());
    // Only a connection that worked and then broke reaches this handler.
    XIOErrorHandler previous_io_handler = XSetIOErrorHandler(on_display_lost);
    Undoer terminate([previous_io_handler] {
        glfwTerminate();
        XSetIOErrorHandler(previous_io_handler);
    });

    // 1. An OpenGL 3.3 core context with the toolkit's defaults otherwise; the size in points
    //    becomes pixels at the monitor's content scale.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());
    GLFWwindow* window =
        glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window) return core::fail(glfw_error_text());
    Undoer destroy_window([window] { glfwDestroyWindow(window); });
    // Errors we return ourselves are not logged; later ones are.
    glfwSetErrorCallback([](int code, const char* description) {
        LOG_WARN(kGlfwLogTarget, "GLFW error {}: {}", code, description);
    });
    WindowEvents events;
    events.content_scale = content_scale(window);
    glfwSetWindowUserPointer(window, &events);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    // 2. Our callbacks first, so that the ImGui backend chains to them.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { mark_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { mark_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { mark_input(w); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { mark_input(w); });
    // Moved to a monitor with another scale: the next frame rebuilds the look, once.
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float x, float) {
        events_of(w).content_scale = usable_scale(x);
        mark_input(w);
    });

    // 3. The GUI context: nothing saved between runs; fonts and sizes at the content scale.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    Undoer destroy_imgui([] { ImGui::DestroyContext(); });
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    float scale = events.content_scale;
    Fonts fonts = apply_scale(scale);
    log_scale(window, scale);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    Undoer shutdown_glfw_backend([] { ImGui_ImplGlfw_Shutdown(); });
    ImGui_ImplOpenGL3_Init("#version 330 core");
    Undoer shutdown_gl_backend([] { ImGui_ImplOpenGL3_Shutdown(); });

    // 4. The GUI context the background asks for repaints, and the raise requests; neither
    //    reaches GLFW once the teardown has begun.
    auto context = std::make_shared<GlfwGuiContext>();
    Undoer close_context([context] { context->close(); });
    if (raise) raise->set_wake([context] { context->request_repaint(); });
    Undoer unset_wake([raise] {
        if (raise) raise->set_wake(nullptr);
    });

    // 5. The application, now that the window and its context exist. It goes first, before
    //    anything it could still reach.
    std::unique_ptr<App> app = factory();
    factory = nullptr;

    // 6. Frames on demand: wait for input or a repaint request, then draw.
    Frame frame{context, fonts, scale};
    std::exception_ptr thrown;
    try {
        int frames_due = 1;
        while (!glfwWindowShouldClose(window)) {
            if (frames_due == 0) glfwWaitEvents();
            glfwPollEvents();
            if (context->close_requested()) break;
            if (raise && raise->take()) bring_to_front(window);
            frames_due = std::max(frames_due, 1);
            if (events.input_pending) {
                frames_due = 2;
                events.input_pending = false;
            }
            if (events.content_scale != scale) {
                scale = events.content_scale;
                ImGui_ImplOpenGL3_DestroyFontsTexture();
                fonts = apply_scale(scale);
                ImGui_ImplOpenGL3_CreateFontsTexture();
                frame.scale = scale;
                log_scale(window, scale);
            }
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            app->update(frame);
            ImGui::Render();
            int width = 0, height = 0;
            glfwGetFramebufferSize(window, &width, &height);
            glViewport(0, 0, width, height);
            glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
            --frames_due;
        }
    } catch (...) {
        // A frame left half made: ImGui's frame state no longer matters, the window goes.
        thrown = std::current_exception();
    }

    // 7. Closing: the exit callback first (it stops the background), then the application;
    //    the window and the toolkit go as the scope ends.
    core::Result<void> exited = app->on_exit();
    app.reset();
    if (thrown) std::rethrow_exception(thrown);
    return exited;
}

}  // namespace pellion::gui

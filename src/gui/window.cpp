#include "gui/window.hpp"

#include <atomic>
#include <string>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "core/log.hpp"

extern "C" const unsigned char pellion_font_dejavu_sans[];
extern "C" const std::size_t pellion_font_dejavu_sans_size;

namespace pellion::gui {
namespace {

constexpr auto kGlfwLogTarget = "glfw";
constexpr float kBodyFontSize = 28.0f;
constexpr float kHeadingFontSize = 50.0f;

// Repaint requests from any thread wake the event loop with an empty event.
class GlfwGuiContext final : public GuiContext {
  public:
    void request_repaint() override {
        if (alive_) glfwPostEmptyEvent();
    }
    void close() { alive_ = false; }

  private:
    std::atomic<bool> alive_{true};
};

// Set by our input callbacks (the ImGui backend chains to them): input needs a second frame
// so that ImGui's state settles after a click.
struct InputFlag {
    bool pending = false;
};

InputFlag& input_flag(GLFWwindow* window) {
    return *static_cast<InputFlag*>(glfwGetWindowUserPointer(window));
}

void mark_input(GLFWwindow* window) {
    input_flag(window).pending = true;
}

Fonts load_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // static data in the binary
    auto* data = const_cast<unsigned char*>(pellion_font_dejavu_sans);
    auto size = static_cast<int>(pellion_font_dejavu_sans_size);
    Fonts fonts;
    fonts.body = io.Fonts->AddFontFromMemoryTTF(data, size, kBodyFontSize, &config);
    fonts.heading = io.Fonts->AddFontFromMemoryTTF(data, size, kHeadingFontSize, &config);
    io.FontDefault = fonts.body;
    return fonts;
}

std::string glfw_error_text() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description ? description : "unknown GLFW error";
}

}  // namespace

Result<void> run_native(const WindowOptions& options, AppFactory factory) {
    if (!glfwInit()) return fail(glfw_error_text());

    // 1. An OpenGL 3.3 core context with the toolkit's defaults otherwise.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());
    GLFWwindow* window =
        glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window) {
        std::string error = glfw_error_text();
        glfwTerminate();
        return fail(error);
    }
    // Errors we return ourselves are not logged; later ones are.
    glfwSetErrorCallback([](int code, const char* description) {
        LOG_WARN(kGlfwLogTarget, "GLFW error {}: {}", code, description);
    });
    InputFlag input;
    glfwSetWindowUserPointer(window, &input);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    // 2. Our input callbacks first, so that the ImGui backend chains to them.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { mark_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { mark_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { mark_input(w); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { mark_input(w); });

    // 3. The GUI context: nothing saved between runs.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    Fonts fonts = load_fonts();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    // 4. The application, now that the window and its context exist.
    auto context = std::make_shared<GlfwGuiContext>();
    std::unique_ptr<App> app = factory();
    factory = nullptr;

    // 5. Frames on demand: wait for input or a repaint request, then draw.
    Frame frame{context, fonts};
    int frames_due = 1;
    while (!glfwWindowShouldClose(window)) {
        if (frames_due == 0) glfwWaitEvents();
        glfwPollEvents();
        frames_due = std::max(frames_due, 1);
        if (input.pending) {
            frames_due = 2;
            input.pending = false;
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

    // 6. Closing: the exit callback first, then the application and the window go.
    app->on_exit();
    context->close();
    app.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return {};
}

}  // namespace pellion::gui

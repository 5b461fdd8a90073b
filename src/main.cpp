// Pellion: the station program. Sets up the log, starts the background thread and runs the
// window on the main thread until it is closed.

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include <imgui.h>

#include "background_thread.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "gui/images.hpp"
#include "gui/window.hpp"
#include "tabs/tab_context.hpp"

namespace pellion {
namespace {

constexpr auto kLogTarget = "pellion";

// The application value the window runs.
class Pellion final : public gui::App {
  public:
    explicit Pellion(std::unique_ptr<BackgroundThreadHandle> handle)
        : tab_context_(std::move(handle), std::chrono::steady_clock::now()) {}

    void update(gui::Frame& frame) override {
        // 1. A central panel that fills the window.
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        ImGui::Begin("##central_panel", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
        // 2. Text sizes: 28 px body is the default font; headings use the 50 px font.
        tabs::TextStyles styles{frame.fonts.body, frame.fonts.heading};
        // 3. From now on the background tasks can ask for repaints.
        tab_context_.share_context(frame.context);
        // 4. The dock area with its single tab.
        tab_context_.show(images_, styles, std::chrono::steady_clock::now());
        ImGui::End();
    }

    void on_exit() override {
        if (auto stopped = tab_context_.handle().stop(); !stopped)
            LOG_ERROR(kLogTarget, "Stopping background thread: {}", stopped.error().full());
    }

  private:
    tabs::TabContext tab_context_;
    gui::TextureImages images_;
};

Result<void> run() {
    auto dir = log::choose_log_dir();
    if (!dir) return std::unexpected(dir.error());
    if (auto installed = log::install(*dir); !installed) return std::unexpected(installed.error());
    log::write_banner();

    auto handle = spawn_background_runtime();
    if (!handle) return std::unexpected(handle.error());

    gui::AppFactory factory = [handle = std::move(*handle)]() mutable -> std::unique_ptr<gui::App> {
        return std::make_unique<Pellion>(std::move(handle));
    };
    return gui::run_native(gui::WindowOptions{}, std::move(factory));
}

}  // namespace
}  // namespace pellion

int main() {
    auto result = pellion::run();
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().full().c_str());
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

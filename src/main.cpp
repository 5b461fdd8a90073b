// Pellion: the station program. Sets up the log, starts the background thread and runs the
// window on the main thread until it is closed.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include <imgui.h>

#include "background_thread/background_thread.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/log_console_sink.hpp"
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
        // 2. Text sizes: the 28-point body is the default font; headings use the 50-point font.
        tabs::TextStyles styles{frame.fonts.body, frame.fonts.heading, frame.scale};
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

    auto handle = spawn_background_runtime(config_from_environment());
    if (!handle) return std::unexpected(handle.error());

    gui::AppFactory factory = [handle = std::move(*handle)]() mutable -> std::unique_ptr<gui::App> {
        return std::make_unique<Pellion>(std::move(handle));
    };
    return gui::run_native(gui::WindowOptions{}, std::move(factory));
}

constexpr std::string_view kHelp =
    "Usage: pellion [--help | --version]\n"
    "\n"
    "The station program for one workstation of the assembly line: the operator picks a\n"
    "product and scans a circuit board (and, for rings, a battery) with the USB barcode\n"
    "scanner; Pellion reports the assembly to the companion service and prints two QR\n"
    "labels on the label printer.\n"
    "\n"
    "Without arguments it opens the station window. It reads no configuration file.\n"
    "\n"
    "Options:\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment:\n"
    "  PELLION_LOG_DIR   folder of pellion.log (default: log/ beside the executable;\n"
    "                    the launcher pellion-launch sets ~/.local/state/pellion)\n"
    "  PELLION_METRICS_DIR  folder of pellion.prom, the station's figures for Prometheus\n"
    "                    (default: /var/lib/prometheus/node-exporter; empty: none)\n";

// What the command line asks for. Answered before the log or the display is touched, so
// `pellion --version` works on a machine without either.
enum class Command { Run, Help, Version, Invalid };

struct Arguments {
    Command command = Command::Run;
    std::string_view unexpected;  // the first argument not understood, for Invalid
};

Arguments parse_arguments(int argc, char** argv) {
    if (argc <= 1) return {};
    std::string_view first = argv[1];
    Command command = first == "--help" || first == "-h" ? Command::Help
                      : first == "--version"             ? Command::Version
                                                         : Command::Invalid;
    if (command == Command::Invalid) return {command, first};
    if (argc > 2) return {Command::Invalid, argv[2]};
    return {command, {}};
}

}  // namespace
}  // namespace pellion

int main(int argc, char** argv) {
    // A console whose reader has gone must not end the station: the write fails instead, and
    // the log stops writing there.
    pellion::log::ignore_broken_pipes();
    auto arguments = pellion::parse_arguments(argc, argv);
    switch (arguments.command) {
        case pellion::Command::Help:
            std::fwrite(pellion::kHelp.data(), 1, pellion::kHelp.size(), stdout);
            return 0;
        case pellion::Command::Version:
            std::printf("pellion %s\n", PELLION_VERSION);
            return 0;
        case pellion::Command::Invalid:
            std::fprintf(stderr, "pellion: unexpected argument '%.*s' (try 'pellion --help')\n",
                         static_cast<int>(arguments.unexpected.size()),
                         arguments.unexpected.data());
            return 2;
        case pellion::Command::Run:
            break;
    }
    auto result = pellion::run();
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().full().c_str());
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

// Pellion: the station program. Takes the seat's lock, sets up the log, starts the background
// thread and runs the window on the main thread until it is closed.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "background_thread/background_thread.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/log_console_sink.hpp"
#include "core/private_file.hpp"
#include "core/signal_watch.hpp"
#include "core/state_dir.hpp"
#include "core/station_exit.hpp"
#include "core/station_lock.hpp"
#include "core/version.hpp"
#include "gui/images.hpp"
#include "gui/window.hpp"
#include "journal/journal_export.hpp"
#include "journal/journal_paths.hpp"
#include "settings/settings.hpp"
#include "settings/settings_check.hpp"
#include "tabs/tab_context.hpp"

namespace pellion {
namespace {

constexpr auto kLogTarget = "pellion";

// A second start asks the running station to raise its window with this signal.
constexpr int kRaiseSignal = SIGUSR1;

// What the station leaves for the end of the process.
struct ExitReport {
    // Background work was left behind at stop: destructors must not run beside it.
    bool work_left_behind = false;
};

// The application value the window runs.
class Pellion final : public gui::App {
  public:
    Pellion(std::unique_ptr<background_thread::BackgroundThreadHandle> handle, ExitReport& report)
        : tab_context_(std::move(handle), std::chrono::steady_clock::now()), report_(&report) {}

    void update(gui::Frame& frame) override {
        // 1. A central panel that fills the window.
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        ImGui::Begin("##central_panel", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
        // 2. Text sizes: the 28-point body is the default font; headings use the 50-point font.
        tabs::TextStyles styles{frame.fonts.body, frame.fonts.heading, frame.scale,
                                frame.fonts.list};
        // 3. From now on the background tasks can ask for repaints.
        tab_context_.share_context(frame.context);
        // 4. The dock area with its single tab.
        tab_context_.show(images_, styles, std::chrono::steady_clock::now());
        ImGui::End();
    }

    core::Result<void> on_exit() override {
        auto stopped = tab_context_.handle().stop();
        report_->work_left_behind = tab_context_.handle().work_left_behind();
        // No repaint request reaches the window after this, even from work left behind.
        tab_context_.unshare_context();
        if (!stopped) {
            LOG_ERROR(kLogTarget, "Stopping background thread: {}", stopped.error().full());
            return std::unexpected(std::move(stopped.error()));
        }
        return {};
    }

  private:
    tabs::TabContext tab_context_;
    gui::TextureImages images_;
    ExitReport* report_;
};

// What the background tasks get of the settings. A setting that does not parse is not replaced
// by its default: its peer stays off, and the health line says so.
background_thread::BackgroundConfig background_config(const settings::Settings& s) {
    background_thread::BackgroundConfig config;
    auto off = [&](models::SettingPeer peer, const settings::Setting& setting) {
        config.bad_settings.push_back({peer, setting.name, settings::problem_detail(setting)});
    };
    if (s.companion_url) {
        config.companion.base_url = *s.companion_url;
    } else {
        off(models::SettingPeer::Companion, s.companion_url_setting);
    }
    if (s.printer_uri) {
        config.printer_uri = *s.printer_uri;
    } else {
        off(models::SettingPeer::Printer, s.printer_uri_setting);
    }
    if (s.scanner && s.scanner_dir_setting.ok()) {
        config.scanner_marker = *s.scanner;
        config.scanner_marker_set = s.scanner_setting.source != settings::Source::Default;
        config.scanner_dir = s.scanner_dir;
    } else {
        off(models::SettingPeer::Scanner,
            s.scanner_dir_setting.ok() ? s.scanner_setting : s.scanner_dir_setting);
    }
    // Unknown shifts: the History tab counts the day alone and says why.
    config.shift_starts = s.shifts.value_or(std::vector<int>{});
    config.sound_on_by_default = s.sound_on;
    config.metrics_dir = s.metrics_dir;
    // Under a name the plant database would refuse, nothing is shipped: the settings say why.
    if (s.plant_db && s.station)
        config.plant = background_thread::PlantRecordConfig{*s.station, *s.plant_db};
    return config;
}

core::Result<void> run(std::shared_ptr<gui::RaiseRequests> raise, ExitReport& report,
                       const std::optional<core::PrivateDir>& state_dir,
                       const settings::Settings& settings) {
    auto dir = core::log::choose_log_dir(settings.log_dir);
    if (!dir) return std::unexpected(dir.error());
    auto installed = core::log::install(*dir);
    if (!installed) return std::unexpected(installed.error());
    core::log::write_banner();
    // Folders found open to others were narrowed before the log existed.
    for (const auto& made : {state_dir, *installed}) {
        if (!made) continue;
        if (auto line = core::narrowed_message(*made)) LOG_INFO(kLogTarget, "{}", *line);
    }

    for (const settings::Setting* each : settings.all()) {
        if (each->source != settings::Source::Default)
            LOG_INFO(kLogTarget, "Setting {}", settings::describe(*each));
    }
    background_thread::BackgroundConfig config = background_config(settings);
    // One line for each problem of the settings, so that a start from the menu leaves a trace.
    // The health line logs those that turn a peer off; the others turn nothing off (a bad
    // sound setting leaves the switch its own default).
    auto handed = [&](const settings::Setting& setting) {
        for (const auto& bad : config.bad_settings)
            if (bad.setting == setting.name) return true;
        return false;
    };
    for (const settings::Setting* each : settings.bad())
        if (!handed(*each)) LOG_ERROR(kLogTarget, "Bad setting {}", settings::problem_line(*each));
    for (const settings::FileFinding& finding : settings.file_findings) {
        if (finding.bad) {
            LOG_ERROR(kLogTarget, "Settings file: {}", settings::finding_line(finding));
        } else {
            LOG_WARN(kLogTarget, "Settings file: {}", settings::finding_line(finding));
        }
    }
    if (!settings.plant_db_warning.empty()) LOG_WARN(kLogTarget, "{}", settings.plant_db_warning);
    auto handle = background_thread::spawn_background_runtime(std::move(config));
    if (!handle) return std::unexpected(handle.error());

    gui::AppFactory factory = [handle = std::move(*handle),
                               &report]() mutable -> std::unique_ptr<gui::App> {
        return std::make_unique<Pellion>(std::move(handle), report);
    };
    return gui::run_native(gui::WindowOptions{}, std::move(factory), std::move(raise));
}

// This seat's station: its lock, and the signal through which a second start asks it to
// raise its window.
struct Seat {
    std::unique_ptr<core::SignalWatch> raise_signal;
    // None when the lock could not be made at all (a read-only or full folder).
    std::optional<core::StationLock> lock;
    // The state folder as the lock found it, for the log.
    std::optional<core::PrivateDir> state_dir;
};

// Takes the seat before the log, the scanner or the window are touched. Otherwise the exit
// status: 1 when another station holds the seat (after asking it to raise its window). A lock
// that cannot be made at all (a read-only or full folder, a file planted by someone else) does
// not stop the line: the station runs without it and says so on stderr. Nothing is logged:
// the log belongs to the station that runs. The lock sits beside the journal it guards, in the
// state folder, whatever else the environment says: every start that reaches the same journal meets
// the same lock.
core::Result<core::LockOutcome> lock_seat(std::optional<core::PrivateDir>& state_dir,
                                          const settings::Settings& settings) {
    auto dir = core::choose_state_dir([&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == settings::kStateDir) return settings.state_dir;
        return core::process_environment(name);
    });
    if (!dir) return std::unexpected(dir.error());
    auto made = core::create_private_dir(*dir);
    if (!made) return std::unexpected(made.error());
    state_dir = *made;
    return core::take_station_lock(*dir / core::kStationLockName);
}

std::variant<Seat, int> take_seat(const settings::Settings& settings) {
    // Blocked before any thread starts and before the lock names this process: a second
    // start's signal never meets the default action, which would end this station.
    auto watch = core::SignalWatch::block(kRaiseSignal);
    if (!watch) {
        std::fprintf(stderr, "Error: %s\n", watch.error().full().c_str());
        return 1;
    }
    std::optional<core::PrivateDir> state_dir;
    auto taken = lock_seat(state_dir, settings);
    if (!taken) {
        std::fprintf(stderr, "Warning: running without the seat's lock: %s\n",
                     taken.error().full().c_str());
        return Seat{std::move(*watch), std::nullopt, std::move(state_dir)};
    }
    if (auto* running = std::get_if<core::AlreadyRunning>(&*taken)) {
        if (running->pid) {
            std::fprintf(stderr, "Pellion is already running (process %d)\n",
                         static_cast<int>(*running->pid));
            ::kill(*running->pid, kRaiseSignal);
        } else {
            std::fprintf(stderr, "Pellion is already running\n");
        }
        return 1;
    }
    return Seat{std::move(*watch), std::move(std::get<core::StationLock>(*taken)),
                std::move(state_dir)};
}

// Runs the station on a seat of its own; returns the exit status, or does not return.
int run_station(const settings::Settings& settings) {
    auto seat = take_seat(settings);
    if (auto* status = std::get_if<int>(&seat)) return *status;
    auto raise = std::make_shared<gui::RaiseRequests>();
    if (auto started = std::get<Seat>(seat).raise_signal->start([raise] { raise->request(); });
        !started) {
        std::fprintf(stderr, "Error: %s\n", started.error().full().c_str());
        return 1;
    }

    ExitReport report;
    const core::RunOutcome outcome = core::run_catching(kLogTarget, [&] {
        if (auto result = run(raise, report, std::get<Seat>(seat).state_dir, settings); !result) {
            std::fprintf(stderr, "Error: %s\n", result.error().full().c_str());
            return 1;
        }
        return 0;
    });
    // Does not return after an exception or with work left behind.
    return core::finish_run(outcome, report.work_left_behind);
}

constexpr std::string_view kHelp =
    "Usage: pellion [--help | --version | --check-settings]\n"
    "       pellion --export-journal [--since YYYY-MM-DD] [--until YYYY-MM-DD]\n"
    "\n"
    "The station program for one workstation of the assembly line: it reads board and\n"
    "battery barcodes from the USB scanner, reports each assembly to the companion service\n"
    "and prints two QR labels. Without arguments it opens the station window.\n"
    "\n"
    "  --help            print this help and exit\n"
    "  --version         print the version and exit\n"
    "  --check-settings  print each setting with its value and source (default, file,\n"
    "                    environment), check it (the queue answers and accepts jobs, the\n"
    "                    scanner is plugged in); exit 0, or 2 with one line per problem\n"
    "  --export-journal  write the journal's assemblies with their labels as CSV to\n"
    "                    standard output (local dates, both ends included) and exit\n"
    "\n"
    "Settings, from the environment (it reads no file; pellion-launch takes unset ones\n"
    "from /etc/default/pellion). One that does not parse turns its peer off:\n";

void print_help() {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    for (const auto& info : settings::setting_infos())
        std::printf("  %-21s %s\n  %-21s default: %s\n", info.name, info.about, "",
                    info.default_text);
}

// What the command line asks for. Answered before the log or the display is touched, so
// `pellion --version` works on a machine without either.
enum class Command { Run, Help, Version, CheckSettings, Invalid };

struct Arguments {
    Command command = Command::Run;
    std::string_view unexpected;  // the first argument not understood, for Invalid
};

Arguments parse_arguments(int argc, char** argv) {
    if (argc <= 1) return {};
    std::string_view first = argv[1];
    Command command = first == "--help" || first == "-h" ? Command::Help
                      : first == "--version"             ? Command::Version
                      : first == "--check-settings"      ? Command::CheckSettings
                                                         : Command::Invalid;
    if (command == Command::Invalid) return {command, first};
    if (argc > 2) return {Command::Invalid, argv[2]};
    return {command, {}};
}

// `pellion --export-journal …`: answered before the log, the display or the scanner is
// touched, and with the journal opened read-only. Nothing for any other command line.
std::optional<int> export_journal_command(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "--export-journal") return std::nullopt;
    const std::vector<std::string_view> words(argv + 2, argv + argc);
    auto exported = [&]() -> core::Result<void> {
        auto range = journal::parse_export_range(words);
        if (!range) return std::unexpected(std::move(range.error()));
        auto dir = journal::state_dir();
        if (!dir) return std::unexpected(std::move(dir.error()));
        return journal::export_journal(*dir, *range, stdout);
    }();
    if (exported) return 0;
    std::fprintf(stderr, "pellion: %s\n", exported.error().one_line().c_str());
    return 2;
}

}  // namespace
}  // namespace pellion

int main(int argc, char** argv) {
    // A console whose reader has gone must not end the station: the write fails instead, and
    // the log stops writing there.
    pellion::core::log::ignore_broken_pipes();
    if (auto status = pellion::export_journal_command(argc, argv)) return *status;
    auto arguments = pellion::parse_arguments(argc, argv);
    switch (arguments.command) {
        case pellion::Command::Help:
            pellion::print_help();
            return 0;
        case pellion::Command::CheckSettings:
            return pellion::settings::check_settings(pellion::settings::read_settings(), stdout,
                                                     stderr);
        case pellion::Command::Version:
            std::printf("pellion %s\n", pellion::core::version());
            return 0;
        case pellion::Command::Invalid:
            std::fprintf(stderr, "pellion: unexpected argument '%.*s' (try 'pellion --help')\n",
                         static_cast<int>(arguments.unexpected.size()),
                         arguments.unexpected.data());
            return 2;
        case pellion::Command::Run:
            break;
    }
    return pellion::run_station(pellion::settings::read_settings());
}

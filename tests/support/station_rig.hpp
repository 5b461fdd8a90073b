#pragma once

// The station for tests, one part of it running at a time: the scanner task, the assembly
// manager, the window's handle, the real background runtime, or that runtime with the real
// home tab drawn in headless ImGui frames and clicked by widget name. Every part talks to the
// rig's loopback companion service and scanner device; the task parts also share the rig's
// channels and cells, whose other ends the test holds.

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "background_thread/background_thread_default_handle.hpp"
#include "background_thread/background_thread_testing.hpp"
#include "companion/companion.hpp"
#include "core/channels.hpp"
#include "models/station_types.hpp"
#include "tabs/tab_context.hpp"
#include "tasks/assembly_manager/assembly_manager.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

#include "station/recorder.hpp"
#include "station/ui_context.hpp"
#include "support/fake_companion.hpp"
#include "support/headless_imgui.hpp"
#include "support/headless_tabs.hpp"  // NoImages
#include "support/polling.hpp"
#include "support/scripted_scanner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_peers.hpp"

namespace pellion::testing {

using namespace std::chrono_literals;

// The assembly manager's log target, and the line it logs for every report it sends.
inline constexpr const char* kAssemblyManagerTarget = "pellion::tasks::assembly_manager";
inline const std::string kReportLine =
    std::string("DEBUG|") + kAssemblyManagerTarget + "|Sending assembly report to zorbin-companion";

// The runtime's settings for loopback peers: the companion service and the print server on
// this machine, the scanner given, and the label file in `label_dir`.
inline background_thread::BackgroundConfig loopback_config(const std::string& companion_url,
                                                           int print_server_port,
                                                           const ScriptedScanner& scanner,
                                                           const fs::path& label_dir) {
    background_thread::BackgroundConfig config;
    config.companion.base_url = companion_url;
    config.printer_uri =
        "http://127.0.0.1:" + std::to_string(print_server_port) + "/printers/QL-800";
    auto overrides = std::make_shared<background_thread::BackgroundOverrides>();
    overrides->scanner.device_dir = scanner.device_dir();
    overrides->scanner.open_device = scanner.opener();
    overrides->printer.temp_dir = [label_dir] { return label_dir; };
    // The journal in a folder of the test's own, never the user's state folder.
    overrides->journal.dir = [state = label_dir / "state"]() -> core::Result<fs::path> {
        return state;
    };
    // No sound from a test through this machine's speakers: a server address where none runs.
    overrides->sound.server = "unix:" + (label_dir / "no-sound-server").string();
    config.overrides = std::move(overrides);
    return config;
}

enum class RigPart {
    Scanner,          // the scanner task, built by `scanner(...)` and run by `scan()`
    AssemblyManager,  // the assembly manager, its pairing loop run by `start()`
    Handle,           // the window's handle on the rig's channels, no thread behind it
    Runtime,          // the real background runtime, reached through `handle()`
    Station,          // the runtime and the home tab, drawn by `frame()` and `click(...)`
};

struct RigOptions {
    RigPart runs = RigPart::Scanner;
    // The companion service; empty: the rig's own `companion`.
    std::string companion_url{};
    // The companion client's wall clock (Scanner, AssemblyManager).
    companion::WallClock clock = [] { return std::chrono::system_clock::now(); };
    // Worker threads for the task parts.
    int threads = 2;
    // Whether the scanner's device node is there from the start.
    bool plugged = true;
    // Runtime, Station: the print server's loopback port; 0: a port that refuses.
    int print_server_port = 0;
    // AssemblyManager: told of the manager's records.
    station::SharedStationRecorder recorder{};
    // Runtime, Station: peers of the test's own, put in place after the rig's.
    std::function<void(background_thread::BackgroundOverrides&)> override_peers{};
    // Runtime, Station: the folder the figures for Prometheus go to; none: no file.
    std::optional<fs::path> metrics_dir{};
};

class StationRig {
    RigPart runs_;

  public:
    using Clock = std::chrono::steady_clock;

    explicit StationRig(RigOptions options = {})
        : runs_(options.runs), device(devices.path(), options.plugged), workers(options.threads) {
        auto [btx, brx] = core::broadcast<models::Battery>(1);
        auto [ptx, prx] = core::broadcast<models::OrvitPcb>(1);
        auto [stx, srx] = core::bounded_queue<models::AssemblyStatus>(1);
        auto [qtx, qrx] = core::bounded_queue<models::PrintRequest>(1);
        battery_tx.emplace(std::move(btx));
        battery_rx.emplace(std::move(brx));
        pcb_tx.emplace(std::move(ptx));
        pcb_rx.emplace(std::move(prx));
        status_tx.emplace(std::move(stx));
        status_rx.emplace(std::move(srx));
        print_tx.emplace(std::move(qtx));
        print_rx.emplace(std::move(qrx));
        desk = std::make_shared<station::LabelDesk>(*print_tx, options.recorder);
        ui->context = gui;
        const std::string companion_url =
            options.companion_url.empty() ? companion.base_url() : options.companion_url;

        switch (runs_) {
            case RigPart::Scanner:
            case RigPart::AssemblyManager: {
                auto client = companion::CompanionClient::build(
                    {.base_url = companion_url, .clock = options.clock});
                if (!client) throw std::runtime_error(client.error().one_line());
                companion_client_ = *client;
                if (runs_ == RigPart::AssemblyManager) {
                    // The manager takes the receivers; the test keeps senders of its own.
                    manager_ = std::make_unique<tasks::assembly_manager::AssemblyManager>(
                        ui, companion_client_, selection, take(battery_rx), take(pcb_rx),
                        *status_tx, desk, options.recorder);
                }
                break;
            }
            case RigPart::Handle: {
                auto [stop_sender, stop_receiver] = core::bounded_queue<models::StopRequest>(1);
                stop_rx.emplace(std::move(stop_receiver));
                handle_ = std::make_unique<background_thread::DefaultBackgroundThreadHandle>(
                    std::nullopt, std::move(stop_sender), selection, take(pcb_rx), take(battery_rx),
                    take(status_rx), desk, ui);
                break;
            }
            case RigPart::Runtime:
            case RigPart::Station: {
                const int port = options.print_server_port ? options.print_server_port
                                                           : refusing_.emplace().port();
                auto config = loopback_config(companion_url, port, device, labels.path());
                config.metrics_dir = options.metrics_dir;
                if (options.override_peers) {
                    auto overrides =
                        std::make_shared<background_thread::BackgroundOverrides>(*config.overrides);
                    options.override_peers(*overrides);
                    config.overrides = std::move(overrides);
                }
                auto handle = background_thread::spawn_background_runtime(std::move(config));
                if (!handle) throw std::runtime_error(handle.error().full());
                if (runs_ == RigPart::Runtime) {
                    handle_ = std::move(*handle);
                    break;
                }
                tab_.emplace(std::move(*handle), Clock::now());
                tab_->observe_items([this](std::string_view name, ImVec2 min, ImVec2 max) {
                    items_[std::string(name)] = {min, max};
                });
                create_headless_imgui();
                frame();
                break;
            }
        }
    }

    ~StationRig() {
        if (runs_ == RigPart::Runtime || runs_ == RigPart::Station) (void)handle().stop();
        tab_.reset();
        handle_.reset();
        if (runs_ == RigPart::Station) ImGui::DestroyContext();
        workers.stop();
        blocking.stop();
        workers.join();
        blocking.join();
    }
    StationRig(const StationRig&) = delete;
    StationRig& operator=(const StationRig&) = delete;

    void select(std::optional<models::ProductId> product) {
        std::lock_guard lock(selection->mutex);
        selection->value = product;
    }

    // Runs `task` on the workers and waits for its value.
    template <class T>
    T run(core::Task<T> task) {
        return boost::asio::co_spawn(workers, std::move(task), boost::asio::use_future).get();
    }

    // --- Scanner ---

    // Builds the scanner; every scan cycle opens the device, which replays `script`.
    tasks::barcode_scanner::BarcodeScanner& scanner(std::vector<Step> script) {
        device.replay(std::move(script));
        return scanner_with(device.opener());
    }
    // Builds the scanner with the given opener and the rig's clock `now`, on the device's
    // directory unless another is given.
    tasks::barcode_scanner::BarcodeScanner& scanner_with(
        tasks::barcode_scanner::DeviceOpener opener, std::optional<fs::path> device_dir = {}) {
        tasks::barcode_scanner::BarcodeScannerConfig config;
        config.device_dir = device_dir.value_or(devices.path());
        config.clock = [this] { return now; };
        config.open_device = std::move(opener);
        scanner_.emplace(ui, selection, *battery_tx, *pcb_tx, companion_client_, blocking, config);
        return *scanner_;
    }
    // Runs one scan cycle and waits for its result.
    core::Result<void> scan() { return run(scanner_->scan()); }

    // --- AssemblyManager ---

    // Runs the pairing loop once; its result is collected by `bind_result`.
    void start() {
        {
            std::lock_guard lock(bind_mutex_);
            bind_result_.reset();
        }
        boost::asio::co_spawn(workers, manager_->bind(),
                              [this](std::exception_ptr e, core::Result<void> result) {
                                  if (e) result = core::fail("bind threw");
                                  std::lock_guard lock(bind_mutex_);
                                  bind_result_ = std::move(result);
                              });
    }
    std::optional<core::Result<void>> bind_result(std::chrono::milliseconds timeout = 3s) {
        std::optional<core::Result<void>> out;
        eventually(
            [&] {
                std::lock_guard lock(bind_mutex_);
                out = bind_result_;
                return out.has_value();
            },
            timeout);
        return out;
    }

    // --- Handle, Runtime, Station ---

    background_thread::BackgroundThreadHandle& handle() { return tab_ ? tab_->handle() : *handle_; }
    // Stops the background thread, as closing the window does.
    core::Result<void> stop() { return handle().stop(); }

    // --- Station ---

    // One frame of the tab, filling the whole display, as the window draws it. Keeps the text
    // and the colours it drew.
    void frame(Clock::time_point now = Clock::now()) {
        draw_frame([&] { tab_->ui(drawn_, images_, tabs::TextStyles{}, now); }, frame_);
    }

    // Hover, press and release on the named widget, one frame each.
    bool click(const std::string& name) {
        return click_item(items_, name, [this] { frame(); });
    }

    // Draws frames until `pred` holds, as the window does on repaint requests.
    bool frames_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            frame();
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }
    // Draws frames for `span`.
    void frames_for(std::chrono::milliseconds span) {
        frames_until([] { return false; }, span);
    }

    // What the last frame showed: its text, one line per row, and whether it drew `colour`.
    const std::string& shown_text() const { return frame_.text; }
    bool painted(ImU32 colour) const {
        return std::find(frame_.colours.begin(), frame_.colours.end(), colour) !=
               frame_.colours.end();
    }

    tabs::Home& home() { return tab_->home(); }
    tabs::TabContext& tabs() { return *tab_; }
    // Which tab `frame()` draws, "Home" at first; opening "History" asks for its list, as the
    // tab bar does.
    void open(tabs::Tab tab) {
        drawn_ = tab;
        if (tab == tabs::Tab::History)
            tab_->history().refresh(handle(), std::chrono::system_clock::now());
    }

    // Declared first so that it outlives everything that may still talk to it.
    FakeCompanion companion;
    TempDir devices;
    TempDir labels;
    ScriptedScanner device;
    // The scanner task's clock.
    Clock::time_point now{std::chrono::hours(1000)};

    // The ends the test holds; a part takes the ones it uses.
    std::optional<core::BroadcastSender<models::Battery>> battery_tx;
    std::optional<core::BroadcastReceiver<models::Battery>> battery_rx;
    std::optional<core::BroadcastSender<models::OrvitPcb>> pcb_tx;
    std::optional<core::BroadcastReceiver<models::OrvitPcb>> pcb_rx;
    std::optional<core::QueueSender<models::AssemblyStatus>> status_tx;
    std::optional<core::QueueReceiver<models::AssemblyStatus>> status_rx;
    std::optional<core::QueueSender<models::PrintRequest>> print_tx;
    std::optional<core::QueueReceiver<models::PrintRequest>> print_rx;
    std::optional<core::QueueReceiver<models::StopRequest>> stop_rx;
    station::ProductSelection selection = std::make_shared<station::ProductSelectionCell>();
    std::shared_ptr<CountingGui> gui = std::make_shared<CountingGui>();
    station::UiContextContainer ui = std::make_shared<station::UiContextCell>();
    // The label desk of the AssemblyManager and Handle parts, on `print_tx`.
    std::shared_ptr<station::LabelDesk> desk;

  private:
    template <class T>
    static T take(std::optional<T>& end) {
        T taken = std::move(*end);
        end.reset();
        return taken;
    }

    std::optional<RefusingPort> refusing_;
    std::shared_ptr<companion::CompanionClient> companion_client_;
    std::optional<tasks::barcode_scanner::BarcodeScanner> scanner_;
    std::unique_ptr<tasks::assembly_manager::AssemblyManager> manager_;
    std::unique_ptr<background_thread::BackgroundThreadHandle> handle_;
    std::optional<tabs::TabContext> tab_;
    tabs::Tab drawn_ = tabs::Tab::Home;
    NoImages images_;
    ItemRects items_;
    DrawnFrame frame_;
    std::mutex bind_mutex_;
    std::optional<core::Result<void>> bind_result_;

  public:
    // Last, so that they go first: what is still suspended on them is dropped while the parts
    // it refers to are alive.
    boost::asio::thread_pool blocking{1};
    boost::asio::thread_pool workers;
};

}  // namespace pellion::testing

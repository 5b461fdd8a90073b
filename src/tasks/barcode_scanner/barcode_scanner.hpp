#pragma once

// The barcode scanner task: takes the scanner's input device for itself, turns its key
// presses into barcodes and publishes battery and board scans.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <linux/input.h>

#include "companion/companion.hpp"
#include "core/channels.hpp"
#include "core/error.hpp"
#include "core/log_rate_limit.hpp"
#include "core/runtime.hpp"
#include "models/models.hpp"
#include "models/station_health.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"
#include "station/health_cell.hpp"
#include "station/recorder.hpp"
#include "station/ui_context.hpp"
#include "tasks/barcode_scanner/device.hpp"

namespace pellion::tasks::barcode_scanner {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The scanner's peers; the defaults are what the station uses.
struct BarcodeScannerConfig {
    std::filesystem::path device_dir = "/dev/input/by-id";
    // The part of the scanner's entry name in `device_dir` that marks it.
    std::string marker = "usb-ADESSO_NuScan";
    // The plant named the scanner (PELLION_SCANNER in the environment or the settings file): an
    // entry whose name holds the marker is the scanner, and no other entry ever is. Unset, the
    // marker is the station's own default, where the udev rule decides what the seat may open,
    // and the first entry stands in when none holds it.
    bool marker_set = false;
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    DeviceOpener open_device = evdev_device_opener();
    // Told when the scanner holds the device and when it has none; may be empty.
    station::SharedStationHealth health = nullptr;
    // Told of every scan; may be empty.
    station::SharedStationRecorder recorder = nullptr;
};

// The character of a key code, if it has one. Logs a warning for unmapped keys except
// KEY_LEFTSHIFT.
std::optional<char> convert(std::uint16_t code);

class BarcodeScanner {
  public:
    // A failure to find or open the scanner is reported again only after this much quiet.
    static constexpr std::chrono::seconds kQuietPeriod{86'400};
    static constexpr std::chrono::milliseconds kIdleSleep{10};
    // An idle device whose descriptor can be watched is read again when it turns readable, or
    // after this long at the latest.
    static constexpr std::chrono::seconds kWatchLimit{1};
    // A read error that repeats is logged once, then at most once per interval.
    static constexpr std::chrono::minutes kReadErrorInterval{1};

    BarcodeScanner(station::UiContextContainer ui_context,
                   station::ProductSelection product_selection,
                   core::BroadcastSender<models::Battery> battery_tx,
                   core::BroadcastSender<models::OrvitPcb> pcb_tx,
                   std::shared_ptr<companion::CompanionClient> companion,
                   asio::thread_pool& blocking_pool, BarcodeScannerConfig config = {});

    // One scan cycle: takes the device unless it is still held from an earlier cycle, and reads
    // it until it goes away or something fails. Only the device's own failure releases it;
    // otherwise it stays grabbed, so that the scanner never types into other windows while
    // the cycle is restarted. Succeeds quietly when the device cannot be taken within the
    // quiet period.
    core::Task<core::Result<void>> scan();

    // Handles one event of the current cycle; `key_buffer` holds the barcode typed so far.
    core::Task<core::Result<void>> parse_event(const input_event& event, std::string& key_buffer);

    core::Task<core::Result<models::OrvitPcb>> orvit_pcb_from_pcb_serial(const models::Pcb& pcb);

    void request_repaint();

  private:
    friend struct BarcodeScannerTesting;

    struct OpenDevice {
        std::filesystem::path path;
        std::unique_ptr<EventSource> source;
    };

    // The chosen device entry: the first whose name holds the scanner's marker, else (for the
    // default marker alone) the first entry listed.
    core::Task<core::Result<std::filesystem::path>> select_barcode_scanner_path();
    core::Task<core::Result<OpenDevice>> take_device();
    // Reads the held device; releases it when it is removed.
    core::Task<core::Result<void>> read_events();
    void log_read_error(int err);
    bool open_failure_reportable() const;
    core::Task<core::Result<void>> dispatch(std::string barcode);
    core::Task<core::Result<void>> handle_battery(models::Battery battery);
    core::Task<core::Result<void>> handle_pcb(models::Pcb pcb);
    core::Result<void> publish_battery(const models::Battery& battery);
    core::Result<void> publish_pcb(models::OrvitPcb pcb);

    station::UiContextContainer ui_context_;
    station::ProductSelection product_selection_;
    core::BroadcastSender<models::Battery> battery_tx_;
    core::BroadcastSender<models::OrvitPcb> pcb_tx_;
    std::shared_ptr<companion::CompanionClient> companion_;
    // The opened, grabbed device, kept between cycles until it fails or the scanner goes.
    std::optional<OpenDevice> device_;
    std::optional<std::chrono::steady_clock::time_point> last_open_failure_;
    core::log::RateLimit read_error_log_{kReadErrorInterval};
    asio::thread_pool& blocking_pool_;
    BarcodeScannerConfig config_;
};

}  // namespace pellion::tasks::barcode_scanner

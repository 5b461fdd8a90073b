#pragma once

// The station's parts, made and wired to each other but not running: the channels and cells,
// the label desk, the journal and the History tab's reader, the sounds, the figures, the print
// server's client and the job watch. Nothing here starts a thread of the runtime; that, and
// the shutdown, are background_thread.cpp's.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "background_thread/background_thread.hpp"
#include "companion/companion.hpp"
#include "core/channels.hpp"
#include "core/error.hpp"
#include "journal/journal_recorder.hpp"
#include "metrics/metrics_file.hpp"
#include "metrics/station_metrics.hpp"
#include "models/station_history.hpp"
#include "models/station_types.hpp"
#include "station/health_cell.hpp"
#include "station/label_desk.hpp"
#include "station/label_recovery.hpp"
#include "station/recorder.hpp"
#include "station/sound_switch.hpp"
#include "station/ui_context.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_printer/ipp_print.hpp"
#include "tasks/barcode_printer/job_watch.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

namespace pellion::background_thread {

struct BackgroundOverrides;

// What the window's handle is made from: its ends of the channels and the cells it reads.
struct WindowParts {
    core::QueueSender<models::StopRequest> stop_tx;
    station::ProductSelection product_selection;
    core::BroadcastReceiver<models::OrvitPcb> pcb_rx;
    core::BroadcastReceiver<models::Battery> battery_rx;
    core::QueueReceiver<models::AssemblyStatus> status_rx;
    std::shared_ptr<station::LabelDesk> labels;
    station::UiContextContainer ui_context;
    station::SharedStationHealth health;
    std::shared_ptr<station::LabelRecovery> recovery;
    std::shared_ptr<models::HistorySource> history;
    std::shared_ptr<station::SoundSwitch> sound;
};

// Everything the background thread hands on to its tasks and to `wait_for_quit`. The cells
// and the desk are shared with the window, so they are in both.
struct BackgroundParts {
    station::UiContextContainer ui_context;
    station::ProductSelection product_selection;
    core::BroadcastSender<models::Battery> battery_tx;
    core::BroadcastSender<models::OrvitPcb> pcb_tx;
    core::BroadcastReceiver<models::Battery> battery_rx;
    core::BroadcastReceiver<models::OrvitPcb> pcb_rx;
    core::QueueSender<models::AssemblyStatus> status_tx;
    core::QueueReceiver<models::PrintRequest> print_rx;
    std::shared_ptr<companion::CompanionClient> companion;
    tasks::barcode_printer::PrinterClient printer;
    core::QueueReceiver<models::StopRequest> stop_rx;
    std::shared_ptr<station::LabelDesk> labels;
    tasks::barcode_scanner::BarcodeScannerConfig scanner_config;
    tasks::barcode_printer::BarcodePrinterConfig printer_config;
    station::SharedStationHealth health;
    std::chrono::steady_clock::duration queue_watch_period;
    std::function<void(asio::io_context&)> on_tasks_spawned;
    std::shared_ptr<station::StationRecorders> recorder;
    std::shared_ptr<journal::JournalRecorder> journal;
    std::shared_ptr<tasks::barcode_printer::JobWatch> jobs;
    std::shared_ptr<metrics::StationMetrics> metrics;
    std::optional<PlantRecordConfig> plant;
    // The journal's folder, where the shipper reads the journal and files set aside.
    std::function<core::Result<std::filesystem::path>()> journal_dir;
    std::shared_ptr<metrics::MetricsFile> metrics_file;
    // False when the scanner's setting does not parse: no scan loop runs.
    bool scanner_on = true;
};

// The station, wired: one value, split between the window and the background thread.
struct StationParts {
    WindowParts window;
    BackgroundParts background;
};

// Makes every part from the station's defaults and `config`, then puts in what `overrides`
// gives (the program gives none). `config.overrides` is not read: the caller passes it here.
core::Result<StationParts> wire_station(BackgroundConfig config,
                                        const BackgroundOverrides& overrides);

}  // namespace pellion::background_thread

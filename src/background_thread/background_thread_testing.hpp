#pragma once

// The seam through which tests give the background thread their own scanner device, label
// directory, clocks, journal folder, the queue watch period and a look at the runtime (see
// BackgroundConfig::overrides).

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "background_thread/background_thread.hpp"
#include "journal/journal_recorder.hpp"
#include "sound/sound_player.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_printer/queue_watch.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

namespace pellion::background_thread {

struct BackgroundOverrides {
    tasks::barcode_scanner::BarcodeScannerConfig scanner;
    tasks::barcode_printer::BarcodePrinterConfig printer;
    tasks::barcode_printer::IppTimeouts printer_timeouts;
    // Where the journal lives and how it is kept.
    journal::JournalRecorderConfig journal;
    // The sound server and where the operator's choice of sound is kept (no folder: the
    // journal's, the state folder).
    sound::SoundPlayerConfig sound;
    // How often the print server is asked about the queue's state, at most.
    std::chrono::steady_clock::duration queue_watch_period =
        tasks::barcode_printer::kQueueWatchPeriod;
    // How each accepted job is followed to its end at the printer.
    tasks::barcode_printer::JobWatchConfig job_watch;
    // Called on the background thread once the tasks are spawned, with the runtime they run
    // on: a test posts work there that fails in ways the tasks never do.
    std::function<void(asio::io_context&)> on_tasks_spawned;
};

}  // namespace pellion::background_thread

#pragma once

// The seam through which tests give the background thread their own scanner device, label
// directory, clocks, journal folder, sound server, the watches' periods and a look at the
// runtime (see BackgroundConfig::overrides), and `wire_station`, which makes the station's
// parts without starting its thread.
//
// Every field is empty unless the test sets it, and an empty field keeps the station's own
// peer: the wiring (background_thread_wiring.cpp) starts from the station's defaults and its
// settings, and only then puts in what a test gave. What the station decides for itself (who
// is told of what, what the plant record keeps) is never here, so no test can carry it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "background_thread/background_thread.hpp"
#include "background_thread/background_thread_wiring.hpp"
#include "core/error.hpp"
#include "journal/journal.hpp"
#include "models/station_sound.hpp"
#include "sound/sound_player.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_printer/ipp_print.hpp"
#include "tasks/barcode_printer/job_watch.hpp"
#include "tasks/barcode_printer/queue_watch.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"
#include "tasks/barcode_scanner/device.hpp"

namespace pellion::background_thread {

struct ScannerOverrides {
    // Replaces the station's folder and also the one the settings name.
    std::optional<std::filesystem::path> device_dir;
    std::optional<tasks::barcode_scanner::DeviceOpener> open_device;
    std::optional<tasks::barcode_scanner::MonotonicClock> clock;
};

struct PrinterOverrides {
    std::optional<std::function<std::filesystem::path()>> temp_dir;
    std::optional<tasks::barcode_printer::UserNameSource> user_name;
    // The creation time written into the label.
    std::optional<std::function<std::chrono::system_clock::time_point()>> now;
    std::optional<tasks::barcode_printer::CopyCheckBounds> copy_check;
    std::optional<tasks::barcode_printer::IppTimeouts> timeouts;
};

struct JournalOverrides {
    // Where the journal lives; also the sound choice's folder unless the sound's is given.
    std::optional<std::function<core::Result<std::filesystem::path>()>> dir;
    std::optional<journal::WallClock> clock;
    std::optional<std::chrono::steady_clock::duration> retry_period;
    std::optional<std::chrono::steady_clock::duration> write_retry_period;
};

struct SoundOverrides {
    std::optional<std::string> server;
    // Where the operator's choice of sound is kept.
    std::optional<std::function<core::Result<std::filesystem::path>()>> dir;
    std::optional<std::chrono::steady_clock::duration> retry;
    // Told of each sound handed to the server, after the figures.
    std::optional<std::function<void(models::Sound)>> played;
    std::optional<sound::SoundClock> clock;
};

struct BackgroundOverrides {
    ScannerOverrides scanner;
    PrinterOverrides printer;
    JournalOverrides journal;
    SoundOverrides sound;
    // How often the print server is asked about the queue's state, at most (the station's:
    // tasks::barcode_printer::kQueueWatchPeriod).
    std::optional<std::chrono::steady_clock::duration> queue_watch_period;
    // How each accepted job is followed to its end at the printer.
    std::optional<tasks::barcode_printer::JobWatchConfig> job_watch;
    // Called on the background thread once the tasks are spawned, with the runtime they run
    // on: a test posts work there that fails in ways the tasks never do.
    std::function<void(asio::io_context&)> on_tasks_spawned;
};

}  // namespace pellion::background_thread

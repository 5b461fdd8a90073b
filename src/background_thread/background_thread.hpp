#pragma once

// Starting the background thread: the asynchronous runtime with the station's tasks. What the
// window may ask of it afterwards is in background_thread_handle.hpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background_thread/background_thread_handle.hpp"
#include "companion/config.hpp"
#include "core/error.hpp"

namespace pellion {

// Replacements for the scanner's device, the label directory and other peers; defined in
// background_thread_testing.hpp for the tests that need them.
struct BackgroundOverrides;
// A taker of the station's records (models/station_record.hpp).
class StationRecorder;

// Where the background tasks find their peers; the defaults are the station's fixed addresses.
struct BackgroundConfig {
    companion::Config companion;
    std::string printer_base_url = "http://127.0.0.1:631/printers/";
    std::string printer_name = "QL-800";
    // Told of every scan, pairing, label request and copy, each in turn.
    std::vector<std::shared_ptr<StationRecorder>> recorders;
    // The node exporter's textfile folder the station's figures go to; none: no file. Tests
    // leave it empty or name a folder of theirs; the program takes it from its environment.
    std::optional<std::filesystem::path> metrics_dir;
    // Null in the program: the tasks use the station's own devices and directories.
    std::shared_ptr<const BackgroundOverrides> overrides;
};

// The program's settings: the fixed peers, and the figures' folder from PELLION_METRICS_DIR
// (unset: the node exporter's folder; empty: none).
BackgroundConfig config_from_environment();

Result<std::unique_ptr<BackgroundThreadHandle>> spawn_background_runtime(
    BackgroundConfig config = {});

}  // namespace pellion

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
#include "models/station_health.hpp"
#include "models/station_history.hpp"
#include "station/recorder.hpp"

namespace pellion::background_thread {

// Replacements for the scanner's device, the label directory and other peers; defined in
// background_thread_testing.hpp for the tests that need them.
struct BackgroundOverrides;

// A setting that does not parse: its peer stays off for the run, and the health line says so.
struct BadSetting {
    models::SettingPeer peer;
    std::string setting;  // "PELLION_PRINTER_URI"
    std::string detail;   // its value and why it does not parse
};

// The plant record: where this seat's events are shipped to, and under which name.
struct PlantRecordConfig {
    std::string station;
    // A libpq connection string or service=NAME, checked (no password in it).
    std::string conninfo;
};

// Where the background tasks find their peers; the defaults are the station's own addresses.
struct BackgroundConfig {
    companion::Config companion;
    // The label queue's full address.
    std::string printer_uri = "http://127.0.0.1:631/printers/QL-800";
    // The scanner: a part of its entry's name, and the folder it is looked for in. None: the
    // scanner's defaults (or the overrides').
    std::optional<std::string> scanner_marker;
    // The marker was set by the plant, not the station's default: no other entry stands in.
    bool scanner_marker_set = false;
    std::optional<std::filesystem::path> scanner_dir;
    // The shifts' starts, minutes after local midnight; empty: not known.
    std::vector<int> shift_starts = models::kDefaultShiftStarts;
    // Sound on or off while the operator has not chosen; none: the sound player's default.
    std::optional<bool> sound_on_by_default;
    // Peers whose settings do not parse: each stays off.
    std::vector<BadSetting> bad_settings;
    // Told of every scan, pairing, label request and copy, each in turn.
    std::vector<std::shared_ptr<station::StationRecorder>> recorders;
    // The node exporter's textfile folder the station's figures go to; none: no file. Tests
    // leave it empty or name a folder of theirs; the program takes it from its environment.
    std::optional<std::filesystem::path> metrics_dir;
    // None: no plant record (PELLION_PLANT_DB unset).
    std::optional<PlantRecordConfig> plant;
    // Null in the program: the tasks use the station's own devices and directories.
    std::shared_ptr<const BackgroundOverrides> overrides;
};

core::Result<std::unique_ptr<BackgroundThreadHandle>> spawn_background_runtime(
    BackgroundConfig config = {});

}  // namespace pellion::background_thread

#pragma once

// How the station's peers are doing, as the background tasks last saw them: the scanner, the
// label printer, the companion service and the journal. The tasks write it, the window reads a copy
// per frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/station_types.hpp"

namespace pellion::models {

// NotAnswering is never a peer's own state: it shows over it while an exchange is slow.
enum class PeerState {
    Unknown,
    Ready,
    Missing,
    Failing,
    Offline,
    Unreachable,
    Refusing,
    NotAnswering,
    // Its setting does not parse: the peer is off for this run, whatever happens.
    BadSetting,
    // The printer's own state reasons, as the print server passes them on.
    OutOfLabels,
    Jammed,
    CoverOpen,
    Fault,
    Warning
};

// An exchange with a peer outstanding for longer than this shows the peer as not answering,
// whatever its time limit.
inline constexpr std::chrono::seconds kSlowExchange{5};

struct PeerHealth {
    PeerState state = PeerState::Unknown;
    // The last error's one-line chain and when it happened, if there was one.
    std::string error{};
    std::optional<std::chrono::system_clock::time_point> error_time{};
    // Refusing: the HTTP status the peer answered with.
    unsigned refused_status = 0;
    // BadSetting: the environment variable that does not parse.
    std::string setting{};
    // Fault and Warning: the printer's reason, without its severity ("marker-supply-empty").
    std::string reason{};
    // When the oldest exchange still outstanding began, and whether it has taken longer than
    // kSlowExchange.
    std::optional<std::chrono::steady_clock::time_point> outstanding_since{};
    bool not_answering = false;
    bool operator==(const PeerHealth&) const = default;
};

// The state the health line and the figures show: NotAnswering over the peer's own state.
PeerState shown_state(const PeerHealth& peer);
// The printer's own condition in words, as the health line and the "labels waiting" note say
// it ("out of labels", "fault (marker-supply-empty)"); empty for the other states.
std::string printer_condition_text(const PeerHealth& printer);
// Whether the printer's state keeps a job from printing: its own fault or a stopped queue.
bool printer_holds_jobs(PeerState state);
// The state as one lower-case word: "ready", "not_answering".
std::string_view state_word(PeerState state);

// The plant record (the events shipped to the plant's database), shown only when the station
// has one. Its text and hover are the shipper's: "Plant record behind (1,234 waiting)".
struct PlantRecordHealth {
    enum class State { Unknown, Ready, Behind, Unreachable, Refused };
    State state = State::Unknown;
    std::string text{};
    std::string detail{};
    bool operator==(const PlantRecordHealth&) const = default;
};

struct StationHealth {
    PeerHealth scanner;
    PeerHealth printer;
    PeerHealth companion;
    // The station journal on disk.
    PeerHealth journal;
    // None: no plant record set up (PELLION_PLANT_DB unset).
    std::optional<PlantRecordHealth> plant{};
    bool operator==(const StationHealth&) const = default;
};

// The peers whose exchanges are watched for slowness.
enum class SlowPeer { Printer, Companion };
// The peers a setting names.
enum class SettingPeer { Scanner, Printer, Companion };

// What the printer itself reports through the print server's printer-state-reasons, worst
// first.
enum class PrinterCondition { None, OutOfLabels, Jammed, CoverOpen, Fault, LabelsLow, Warning };

// What the print server last said of the queue.
struct QueueReport {
    enum class Kind { Fine, Offline, Unanswered };
    Kind kind = Kind::Fine;
    std::string detail{};  // why it is offline, or the request's error
    PrinterCondition condition = PrinterCondition::None;
    // The reason behind `condition`, without its severity suffix.
    std::string condition_reason{};
    // Every reason as the print server sent it, for the hover.
    std::vector<std::string> reasons{};
    bool operator==(const QueueReport&) const = default;
};

}  // namespace pellion::models

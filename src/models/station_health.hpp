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

namespace pellion {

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

using HealthClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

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

// How a print request ended, numbered so that the window tells a new outcome from one it saw.
struct LabelOutcome {
    std::uint64_t sequence = 0;
    // The request's id (PrintRequest::id) and the labels it reprints (PrintRequest::reprint_of).
    std::int64_t request = 0;
    std::int64_t reprint_of = 0;
    // Every copy was printed: accepted by the print server and, where its jobs are followed,
    // completed at the printer.
    bool printed = false;
    // Not an end: a copy waits at the printer (`reason`: "printer out of labels").
    bool waiting = false;
    std::string reason{};
    bool operator==(const LabelOutcome&) const = default;
};

// Outcomes kept for the window, which reads them once a frame: far more than end between two
// frames.
inline constexpr std::size_t kLabelOutcomesKept = 32;

struct StationHealth {
    PeerHealth scanner;
    PeerHealth printer;
    PeerHealth companion;
    // The station journal on disk.
    PeerHealth journal;
    // The latest print requests' outcomes, oldest first.
    std::vector<LabelOutcome> label_outcomes;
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

// The shared, mutex-guarded health. A state change is logged once at INFO and asks the window
// for a repaint; reports that change nothing are silent.
class StationHealthCell {
  public:
    explicit StationHealthCell(
        UiContextContainer ui_context = {},
        HealthClock clock = [] { return std::chrono::system_clock::now(); },
        SteadyClock steady_clock = [] { return std::chrono::steady_clock::now(); });

    StationHealth get() const;

    void scanner_ready();
    void scanner_missing(const Error& error);
    void companion_unreachable(const Error& error);
    // The companion answered with `status`. A refusal (`refused`, with its error) shows as
    // refusing until a 2xx answer; any other answer shows the companion ready.
    void companion_answered(unsigned status, const Error* refused = nullptr);
    // A print job got its job id.
    void print_accepted();
    // Every copy of `request` was accepted.
    void print_finished(const PrintRequest& request);
    // `request` failed; the rest of it is dropped.
    void print_failed(const PrintRequest& request, const Error& error);
    // A copy of `request` waits at the printer for `reason` ("printer out of labels").
    void print_waiting(const PrintRequest& request, const std::string& reason);
    void queue_reported(QueueReport report);
    void journal_ready();
    void journal_failing(const Error& error);
    // `setting` does not parse (`detail`: its value and why): the peer is off, and nothing
    // reported of it later changes its state.
    void bad_setting(SettingPeer peer, const std::string& setting, const std::string& detail);

    // An exchange with `peer` began; the returned token ends it when it goes.
    [[nodiscard]] std::uint64_t exchange_began(SlowPeer peer);
    void exchange_ended(SlowPeer peer, std::uint64_t token);
    // Marks the peers whose oldest outstanding exchange has taken longer than kSlowExchange;
    // called about once a second.
    void check_slow_exchanges();

  private:
    enum class JobOutcome { Unknown, Accepted, Failed };
    // Takes the lock for `set`; the error's text is made before it.
    void report(PeerHealth StationHealth::*peer, const char* name, PeerState state,
                const Error* error);
    void set(PeerHealth& peer, const char* name, PeerState state, const std::string* error);
    void update_printer(const std::string* error);
    void add_outcome(const PrintRequest& request, bool printed, std::string waiting = {});
    PeerHealth& slow_peer(SlowPeer peer);
    void update_outstanding(SlowPeer peer);

    mutable std::mutex mutex_;
    StationHealth health_;
    JobOutcome job_ = JobOutcome::Unknown;
    std::string job_error_;
    std::optional<QueueReport> queue_;
    UiContextContainer ui_context_;
    HealthClock clock_;
    SteadyClock steady_clock_;
    std::uint64_t outcomes_ = 0;
    std::uint64_t exchanges_ = 0;
    // Per SlowPeer: the outstanding exchanges by token, with when each began.
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> outstanding_[2];
};

using SharedStationHealth = std::shared_ptr<StationHealthCell>;

// Watches one exchange with `peer` for slowness while the returned object lives; empty (and
// watching nothing) without a cell.
std::shared_ptr<void> watch_exchange(const SharedStationHealth& health, SlowPeer peer);

}  // namespace pellion

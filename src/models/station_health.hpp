#pragma once

// How the station's peers are doing, as the background tasks last saw them: the scanner, the
// label printer, the companion service and the journal. The tasks write it, the window reads a copy
// per frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "models/station_types.hpp"

namespace pellion {

enum class PeerState { Unknown, Ready, Missing, Failing, Offline, Unreachable };

using HealthClock = std::function<std::chrono::system_clock::time_point()>;

struct PeerHealth {
    PeerState state = PeerState::Unknown;
    // The last error's one-line chain and when it happened, if there was one.
    std::string error;
    std::optional<std::chrono::system_clock::time_point> error_time;
    bool operator==(const PeerHealth&) const = default;
};

// A print request that failed, numbered so that the window tells a new failure from one it saw.
struct PrintFailure {
    std::uint64_t sequence = 0;  // 0: none yet
    std::string text;
    bool operator==(const PrintFailure&) const = default;
};

struct StationHealth {
    PeerHealth scanner;
    PeerHealth printer;
    PeerHealth companion;
    // The station journal on disk.
    PeerHealth journal;
    PrintFailure last_print_failure;
    bool operator==(const StationHealth&) const = default;
};

// What the print server last said of the queue.
struct QueueReport {
    enum class Kind { Fine, Offline, Unanswered };
    Kind kind = Kind::Fine;
    std::string detail;  // why it is offline, or the request's error
};

// The shared, mutex-guarded health. A state change is logged once at INFO and asks the window
// for a repaint; reports that change nothing are silent.
class StationHealthCell {
  public:
    explicit StationHealthCell(
        UiContextContainer ui_context = {},
        HealthClock clock = [] { return std::chrono::system_clock::now(); });

    StationHealth get() const;

    void scanner_ready();
    void scanner_missing(const Error& error);
    void companion_ready();
    void companion_unreachable(const Error& error);
    // A print job got its job id.
    void print_accepted();
    // The print request for `text` failed.
    void print_failed(const std::string& text, const Error& error);
    void queue_reported(QueueReport report);
    void journal_ready();
    void journal_failing(const Error& error);

  private:
    enum class JobOutcome { Unknown, Accepted, Failed };
    // Takes the lock for `set`; the error's text is made before it.
    void report(PeerHealth StationHealth::*peer, const char* name, PeerState state,
                const Error* error);
    void set(PeerHealth& peer, const char* name, PeerState state, const std::string* error);
    void update_printer(const std::string* error);

    mutable std::mutex mutex_;
    StationHealth health_;
    JobOutcome job_ = JobOutcome::Unknown;
    std::string job_error_;
    std::optional<QueueReport> queue_;
    UiContextContainer ui_context_;
    HealthClock clock_;
};

using SharedStationHealth = std::shared_ptr<StationHealthCell>;

}  // namespace pellion

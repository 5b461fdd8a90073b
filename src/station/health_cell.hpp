#pragma once

// The peers' health while the station runs: the tasks report into one shared cell, the window
// reads a copy of it per frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "models/station_health.hpp"
#include "models/station_types.hpp"
#include "station/ui_context.hpp"

namespace pellion {

using HealthClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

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

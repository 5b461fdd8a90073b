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

namespace pellion::station {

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

    models::StationHealth get() const;

    void scanner_ready();
    void scanner_missing(const core::Error& error);
    void companion_unreachable(const core::Error& error);
    // The companion answered with `status`. A refusal (`refused`, with its error) shows as
    // refusing until a 2xx answer; any other answer shows the companion ready.
    void companion_answered(unsigned status, const core::Error* refused = nullptr);
    // A print job got its job id.
    void print_accepted();
    // A copy was refused, or its job failed at the printer: the printer shows failing until
    // the next accepted job. What became of the labels is the label desk's.
    void print_failed(const core::Error& error);
    void queue_reported(models::QueueReport report);
    void journal_ready();
    void journal_failing(const core::Error& error);
    // The plant record's entry as the shipper last made it (the shipper logs its changes).
    void plant_record(models::PlantRecordHealth plant);
    // `setting` does not parse (`detail`: its value and why): the peer is off, and nothing
    // reported of it later changes its state.
    void bad_setting(models::SettingPeer peer, const std::string& setting,
                     const std::string& detail);

    // An exchange with `peer` began; the returned token ends it when it goes.
    [[nodiscard]] std::uint64_t exchange_began(models::SlowPeer peer);
    void exchange_ended(models::SlowPeer peer, std::uint64_t token);
    // Marks the peers whose oldest outstanding exchange has taken longer than kSlowExchange;
    // called about once a second.
    void check_slow_exchanges();

  private:
    enum class JobOutcome { Unknown, Accepted, Failed };
    // Takes the lock for `set`; the error's text is made before it.
    void report(models::PeerHealth models::StationHealth::*peer, const char* name,
                models::PeerState state, const core::Error* error);
    void set(models::PeerHealth& peer, const char* name, models::PeerState state,
             const std::string* error);
    void update_printer(const std::string* error);
    models::PeerHealth& slow_peer(models::SlowPeer peer);
    void update_outstanding(models::SlowPeer peer);

    mutable std::mutex mutex_;
    models::StationHealth health_;
    JobOutcome job_ = JobOutcome::Unknown;
    std::string job_error_;
    std::optional<models::QueueReport> queue_;
    UiContextContainer ui_context_;
    HealthClock clock_;
    SteadyClock steady_clock_;
    std::uint64_t exchanges_ = 0;
    // Per SlowPeer: the outstanding exchanges by token, with when each began.
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> outstanding_[2];
};

using SharedStationHealth = std::shared_ptr<StationHealthCell>;

// Watches one exchange with `peer` for slowness while the returned object lives; empty (and
// watching nothing) without a cell.
std::shared_ptr<void> watch_exchange(const SharedStationHealth& health, models::SlowPeer peer);

}  // namespace pellion::station

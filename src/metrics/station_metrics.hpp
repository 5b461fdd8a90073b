#pragma once

// The station's figures for the plant's Prometheus: what its peers are doing and what it has
// counted since it started, in Prometheus's text format. Every update is safe from any thread;
// the file writer (metrics_file.hpp) asks for the text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.hpp"
#include "models/station_health.hpp"
#include "models/station_sound.hpp"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace pellion::metrics {

enum class ScanKind { Board, Battery, Invalid };
enum class AssemblyOutcome { Reported, Refused, NotDelivered, WrongProduct };
enum class LabelOutcome { Printed, Failed };

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using Seconds = std::chrono::duration<double>;

// The version this program was built as.
std::string_view build_version();

// The label a product's figures carry: "ring_7", "k_model_1"; "none" without a product.
std::string product_word(const std::optional<models::ProductId>& product);

// Each peer's name in the figures and its state; the one place that lists the peers.
struct PeerStateEntry {
    std::string_view peer;
    models::PeerState state;
    bool operator==(const PeerStateEntry&) const = default;
};
std::vector<PeerStateEntry> peer_states(const models::StationHealth& health);

// What the plant record's shipper last counted; totals since the station started.
struct PlantFigures {
    std::int64_t waiting = 0;
    // How long the oldest event not yet in the plant's database has waited; 0 when none.
    Seconds oldest_waiting{0};
    std::uint64_t shipped_total = 0;
    // Errors by kind ("connection", "permission_denied"), totals.
    std::vector<std::pair<std::string, std::uint64_t>> errors{};
};

class StationMetrics {
  public:
    explicit StationMetrics(
        std::string version = std::string(build_version()),
        WallClock clock = [] { return std::chrono::system_clock::now(); });
    ~StationMetrics();
    StationMetrics(const StationMetrics&) = delete;
    StationMetrics& operator=(const StationMetrics&) = delete;

    // The peers' states as the health line shows them. Counts as a change only when a state
    // differs from the last one set.
    void set_health(const models::StationHealth& health);
    void scan(ScanKind kind);
    // `product` is the selected product, the one the assembly was made for.
    void assembly(const std::optional<models::ProductId>& product, AssemblyOutcome outcome,
                  std::optional<Seconds> report_duration = std::nullopt);
    // A copy handed to the print server, and how long that took, whatever came of it.
    void copy_sent(Seconds duration);
    // The print server took a copy: it waits at the printer until its job ends.
    void label_taken();
    // A copy's end: printed (its job completed) or failed (refused, aborted or canceled); none
    // for a job the print server forgot, which is neither. `was_waiting`: it was counted among
    // the waiting (a copy of this run the print server took).
    void label_ended(std::optional<LabelOutcome> outcome, bool was_waiting);
    void reprint();
    // A sound handed to the sound server.
    void sound(models::Sound sound);
    // The plant record's figures; they appear with the first call (a station with a plant
    // record), and counters only grow.
    void set_plant(const PlantFigures& figures);
    // The station is closing: every peer state unknown and `pellion_up` 0, for the last write.
    void stop();

    // Grows with every change of a figure: the writer compares it with the one it last wrote.
    std::uint64_t changes() const { return changes_.load(); }
    // The figures in Prometheus's text format, without timestamps.
    std::string text() const;

  private:
    using CounterFamily = prometheus::Family<prometheus::Counter>;
    using GaugeFamily = prometheus::Family<prometheus::Gauge>;
    using HistogramFamily = prometheus::Family<prometheus::Histogram>;

    void changed() { changes_.fetch_add(1); }
    // Under `mutex_`: the 1/0 gauges of every peer for `states`.
    void show_states(const std::vector<PeerStateEntry>& states);
    prometheus::Counter& assembly_counter(std::string_view product, AssemblyOutcome outcome);

    WallClock clock_;
    std::shared_ptr<prometheus::Registry> registry_;
    GaugeFamily* peer_state_;
    CounterFamily* scans_;
    CounterFamily* assemblies_;
    CounterFamily* labels_;
    prometheus::Counter* reprints_;
    CounterFamily* sounds_;
    prometheus::Histogram* report_duration_;
    prometheus::Histogram* copy_duration_;
    prometheus::Gauge* labels_waiting_;
    prometheus::Gauge* last_assembly_;
    prometheus::Gauge* up_;

    struct Plant;
    std::unique_ptr<Plant> plant_;  // under mutex_
    std::mutex mutex_;              // the peer states and the plant figures
    std::vector<PeerStateEntry> states_;
    bool stopped_ = false;
    std::atomic<std::uint64_t> changes_{1};
};

}  // namespace pellion::metrics

#include "metrics/station_metrics.hpp"

#include <array>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "core/version.hpp"

namespace pellion::metrics {
namespace {

// Every state word a peer can show. All are written for every peer, the current one 1, so a
// query by state finds a series whatever the peer does now.
constexpr std::array<std::string_view, 14> kStateWords{
    "ready",         "missing", "failing",    "offline", "unreachable", "refusing", "not_answering",
    "out_of_labels", "jammed",  "cover_open", "fault",   "warning",     "unknown",  "bad_setting"};

// These three tables are indexed by the enum's numeric value, so their order must follow ScanKind,
// AssemblyOutcome and LabelOutcome in the header: ScanKind::Invalid is 2 and picks "invalid".
// Reordering one side alone would count under the wrong label.
constexpr std::array<std::string_view, 3> kScanWords{"board", "battery", "invalid"};
constexpr std::array<std::string_view, 4> kAssemblyWords{"reported", "refused", "not_delivered",
                                                         "wrong_product"};
constexpr std::array<std::string_view, 2> kLabelWords{"printed", "failed"};

// From 1 ms (a loopback answer) to 60 s (a print server that stalls up to its time limit).
const prometheus::Histogram::BucketBoundaries kDurationBuckets{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// Keeps the fraction of a second: a time 1500 ms after the epoch gives 1.5.
double unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string_view scan_word(ScanKind kind) {
    return kScanWords[static_cast<std::size_t>(kind)];
}
std::string_view assembly_word(AssemblyOutcome outcome) {
    return kAssemblyWords[static_cast<std::size_t>(outcome)];
}
std::string_view label_word(LabelOutcome outcome) {
    return kLabelWords[static_cast<std::size_t>(outcome)];
}

// Every product the station can make, so that each one's series exists from the start.
std::vector<models::ProductId> all_products() {
    std::vector<models::ProductId> products;
    // Eleven ring sizes and three K models make 14 products, the same ones ProductId::from_str
    // accepts. A product added there but not here would have no series until its first assembly.
    for (std::uint8_t size = 4; size <= 14; ++size)
        products.push_back(models::ProductId::ring(size));
    for (std::uint8_t model = 0; model < 3; ++model)
        products.push_back(models::ProductId::k(model));
    return products;
}

}  // namespace

std::string_view build_version() {
    return core::version();
}

// The K payload counts from 0 but the label from 1, so payload 0 gives "k_model_1"; a ring's
// payload is its size and is used as it is. These words are label values, so changing one starts a
// new series and breaks queries on the old one.
std::string product_word(const std::optional<models::ProductId>& product) {
    if (!product) return "none";
    switch (product->family) {
        case models::ProductFamily::Ring:
            return fmt::format("ring_{}", product->payload);
        case models::ProductFamily::K:
            return fmt::format("k_model_{}", product->payload + 1);
    }
    return "none";
}

std::vector<PeerStateEntry> peer_states(const models::StationHealth& health) {
    return {
        {"scanner", shown_state(health.scanner)},
        {"printer", shown_state(health.printer)},
        {"companion", shown_state(health.companion)},
        {"journal", shown_state(health.journal)},
    };
}

StationMetrics::StationMetrics(std::string version, WallClock clock)
    : clock_(std::move(clock)), registry_(std::make_shared<prometheus::Registry>()) {
    auto& registry = *registry_;
    prometheus::BuildGauge()
        .Name("pellion_build_info")
        .Help("The station program's version; always 1")
        .Register(registry)
        .Add({{"version", std::move(version)}})
        .Set(1);
    const double start = unix_seconds(clock_());
    prometheus::BuildGauge()
        .Name("pellion_start_time_seconds")
        .Help("When the station program started, in seconds since the Unix epoch")
        .Register(registry)
        .Add({})
        .Set(start);
    up_ = &prometheus::BuildGauge()
               .Name("pellion_up")
               .Help("1 while the station runs; 0 in the file it leaves when it closes")
               .Register(registry)
               .Add({});
    up_->Set(1);
    peer_state_ = &prometheus::BuildGauge()
                       .Name("pellion_peer_state")
                       .Help("1 for the state each peer is in now, 0 for the others")
                       .Register(registry);
    scans_ = &prometheus::BuildCounter()
                  .Name("pellion_scans_total")
                  .Help("Barcodes read from the scanner, by what they were")
                  .Register(registry);
    assemblies_ = &prometheus::BuildCounter()
                       .Name("pellion_assemblies_total")
                       .Help("Assemblies paired, by selected product and outcome")
                       .Register(registry);
    labels_ = &prometheus::BuildCounter()
                   .Name("pellion_labels_total")
                   .Help(
                       "Label copies by their end at the printer: printed when the job "
                       "completed; failed when refused, aborted or canceled")
                   .Register(registry);
    labels_waiting_ = &prometheus::BuildGauge()
                           .Name("pellion_labels_waiting")
                           .Help("Label copies the print server took whose job has not ended")
                           .Register(registry)
                           .Add({});
    reprints_ = &prometheus::BuildCounter()
                     .Name("pellion_reprints_total")
                     .Help("Reprints asked for by the operator")
                     .Register(registry)
                     .Add({});
    report_duration_ = &prometheus::BuildHistogram()
                            .Name("pellion_report_duration_seconds")
                            .Help("Time to report an assembly to the companion service")
                            .Register(registry)
                            .Add({}, kDurationBuckets);
    copy_duration_ = &prometheus::BuildHistogram()
                          .Name("pellion_print_copy_duration_seconds")
                          .Help("Time to print one label copy through the print server")
                          .Register(registry)
                          .Add({}, kDurationBuckets);
    last_assembly_ = &prometheus::BuildGauge()
                          .Name("pellion_last_assembly_time_seconds")
                          .Help(
                              "When the last assembly was reported, in seconds since the Unix "
                              "epoch; the start time until the first")
                          .Register(registry)
                          .Add({});
    last_assembly_->Set(start);
    sounds_ = &prometheus::BuildCounter()
                   .Name("pellion_sounds_total")
                   .Help("Sounds handed to the desktop's sound server, by sound")
                   .Register(registry);

    // Every series a query may look for exists from the start, at 0.
    for (auto word : kScanWords) scans_->Add({{"kind", std::string(word)}});
    for (auto word : kLabelWords) labels_->Add({{"outcome", std::string(word)}});
    for (models::Sound each : models::kSounds)
        sounds_->Add({{"sound", std::string(models::sound_word(each))}});
    for (const auto& product : all_products()) {
        for (std::size_t i = 0; i < kAssemblyWords.size(); ++i)
            assembly_counter(product_word(product), static_cast<AssemblyOutcome>(i));
    }
    std::lock_guard lock(mutex_);
    show_states(peer_states(models::StationHealth{}));
}

StationMetrics::~StationMetrics() = default;

void StationMetrics::show_states(const std::vector<PeerStateEntry>& states) {
    for (const auto& entry : states) {
        const std::string_view current = models::state_word(entry.state);
        for (auto word : kStateWords) {
            peer_state_->Add({{"peer", std::string(entry.peer)}, {"state", std::string(word)}})
                .Set(word == current ? 1 : 0);
        }
    }
    states_ = states;
}

void StationMetrics::set_health(const models::StationHealth& health) {
    auto states = peer_states(health);
    std::lock_guard lock(mutex_);
    if (stopped_ || states == states_) return;
    show_states(states);
    changed();
}

void StationMetrics::scan(ScanKind kind) {
    // The figure is raised before the change count, so a reader that sees the new count finds the
    // new figure in `text()`.
    scans_->Add({{"kind", std::string(scan_word(kind))}}).Increment();
    changed();
}

// Finds or creates the series without incrementing it, which is how the constructor makes them
// appear at 0.
prometheus::Counter& StationMetrics::assembly_counter(std::string_view product,
                                                      AssemblyOutcome outcome) {
    return assemblies_->Add(
        {{"product", std::string(product)}, {"outcome", std::string(assembly_word(outcome))}});
}

void StationMetrics::assembly(const std::optional<models::ProductId>& product,
                              AssemblyOutcome outcome, std::optional<Seconds> report_duration) {
    // For example, ring size 7 reported in 0.3 s raises the series with product "ring_7" and
    // outcome "reported", and its time lands in the bucket that ends at 0.5.
    assembly_counter(product_word(product), outcome).Increment();
    if (report_duration) report_duration_->Observe(report_duration->count());
    // Refused, undelivered and wrong-product assemblies leave the time of the last report alone.
    if (outcome == AssemblyOutcome::Reported) last_assembly_->Set(unix_seconds(clock_()));
    changed();
}

void StationMetrics::copy_sent(Seconds duration) {
    copy_duration_->Observe(duration.count());
    changed();
}

void StationMetrics::label_taken() {
    labels_waiting_->Increment();
    changed();
}

void StationMetrics::label_ended(std::optional<LabelOutcome> outcome, bool was_waiting) {
    if (outcome) labels_->Add({{"outcome", std::string(label_word(*outcome))}}).Increment();
    if (was_waiting) labels_waiting_->Decrement();
    changed();
}

struct StationMetrics::Plant {
    prometheus::Gauge* waiting;
    prometheus::Gauge* oldest_waiting;
    prometheus::Counter* shipped;
    CounterFamily* errors;
    std::uint64_t shipped_seen = 0;
    std::map<std::string, std::uint64_t> errors_seen{};
};

void StationMetrics::set_plant(const PlantFigures& figures) {
    std::lock_guard lock(mutex_);
    if (!plant_) {
        auto& registry = *registry_;
        plant_ = std::make_unique<Plant>(Plant{
            &prometheus::BuildGauge()
                 .Name("pellion_plant_waiting_events")
                 .Help("Events not yet in the plant's database")
                 .Register(registry)
                 .Add({}),
            &prometheus::BuildGauge()
                 .Name("pellion_plant_oldest_waiting_seconds")
                 .Help("How long the oldest event not yet in the plant's database has waited")
                 .Register(registry)
                 .Add({}),
            &prometheus::BuildCounter()
                 .Name("pellion_plant_events_shipped_total")
                 .Help("Events the plant's database took")
                 .Register(registry)
                 .Add({}),
            &prometheus::BuildCounter()
                 .Name("pellion_plant_errors_total")
                 .Help("Failed exchanges with the plant's database, by kind")
                 .Register(registry),
            0,
            {},
        });
    }
    plant_->waiting->Set(static_cast<double>(figures.waiting));
    plant_->oldest_waiting->Set(figures.oldest_waiting.count());
    if (figures.shipped_total > plant_->shipped_seen) {
        plant_->shipped->Increment(
            static_cast<double>(figures.shipped_total - plant_->shipped_seen));
        plant_->shipped_seen = figures.shipped_total;
    }
    for (const auto& [kind, total] : figures.errors) {
        auto& seen = plant_->errors_seen[kind];
        if (total > seen) {
            plant_->errors->Add({{"kind", kind}}).Increment(static_cast<double>(total - seen));
            seen = total;
        }
    }
    changed();
}

void StationMetrics::reprint() {
    reprints_->Increment();
    changed();
}

void StationMetrics::sound(models::Sound sound) {
    sounds_->Add({{"sound", std::string(models::sound_word(sound))}}).Increment();
    changed();
}

void StationMetrics::stop() {
    std::lock_guard lock(mutex_);
    std::vector<PeerStateEntry> unknown = states_;
    for (auto& entry : unknown) entry.state = models::PeerState::Unknown;
    show_states(unknown);
    stopped_ = true;
    up_->Set(0);
    changed();
}

std::string StationMetrics::text() const {
    std::ostringstream out;
    // Collect takes a snapshot of the registry without `mutex_`, so rendering does not hold up a
    // health update.
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return out.str();
}

}  // namespace pellion::metrics

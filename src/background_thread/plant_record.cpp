#include "background_thread/plant_record.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "metrics/station_metrics.hpp"
#include "plant/plant_status.hpp"
#include "station/health_cell.hpp"

namespace pellion::background_thread {

void spawn_plant_record(asio::any_io_executor executor, asio::thread_pool& blocking,
                        PlantRecordParts parts) {
    plant::ShipperConfig config;
    config.station = std::move(parts.station);
    config.conninfo = std::move(parts.conninfo);
    config.state_dir = std::move(parts.state_dir);
    station::StationHealthCell& health = parts.health;
    metrics::StationMetrics* figures = parts.metrics;
    health.plant_record({models::PlantRecordHealth::State::Unknown, "Plant record", ""});
    auto on_status = [&health, figures](const plant::PlantStatus& status) {
        const auto now = std::chrono::system_clock::now();
        health.plant_record(plant::health_entry(status, now));
        if (!figures) return;
        metrics::PlantFigures f;
        f.waiting = status.waiting;
        if (status.oldest_waiting && now > *status.oldest_waiting)
            f.oldest_waiting = now - *status.oldest_waiting;
        f.shipped_total = status.shipped_total;
        for (const auto& [kind, count] : status.errors)
            f.errors.emplace_back(std::string(plant::kind_word(kind)), count);
        figures->set_plant(f);
    };
    auto shipper = std::make_shared<plant::Shipper>(executor, blocking, std::move(config),
                                                    std::move(parts.events_shipped), on_status);
    // The shipper lives as long as its coroutine.
    auto run = [shipper]() -> core::Task<void> { co_await shipper->run(); };
    asio::co_spawn(executor, std::move(run), asio::detached);
}

}  // namespace pellion::background_thread

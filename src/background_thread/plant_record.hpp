#pragma once

// The plant record on the background runtime: the shipper, with its entry on the health line and
// its figures. Started once the journal is open, when PELLION_PLANT_DB is set.

#include <filesystem>
#include <string>

#include "core/runtime.hpp"
#include "plant/shipper.hpp"

namespace pellion::station {
class StationHealthCell;
}
namespace pellion::metrics {
class StationMetrics;
}

namespace pellion::background_thread {

struct PlantRecordParts {
    std::string station;
    std::string conninfo;
    std::filesystem::path state_dir;
    station::StationHealthCell& health;
    metrics::StationMetrics* metrics = nullptr;  // none: no figures
    // The journal recorder's events_shipped: queues the acknowledgement and returns at once.
    plant::EventsShipped events_shipped;
};

// Runs the shipper on `executor` until the runtime stops; SQLite reads on `blocking`.
void spawn_plant_record(asio::any_io_executor executor, asio::thread_pool& blocking,
                        PlantRecordParts parts);

}  // namespace pellion::background_thread

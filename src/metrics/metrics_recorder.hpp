#pragma once

// The station's records counted into its figures: scans, pairings with their report time,
// reprints, and label copies by their end at the printer with the time each took to hand
// over. A copy counts once: printed when its job completed, failed when the print server
// refused it (or, its answer lost, had no job for it) or the printer aborted or canceled it;
// until then, if the print server took it, it is waiting.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "metrics/station_metrics.hpp"
#include "models/station_record.hpp"
#include "station/recorder.hpp"

namespace pellion::metrics {

class MetricsRecorder final : public station::StationRecorder {
  public:
    explicit MetricsRecorder(std::shared_ptr<StationMetrics> figures);

    void board_scanned(const models::BoardScanRecord& record) override;
    void battery_scanned(const models::BatteryScanRecord& record) override;
    void invalid_scanned(const models::InvalidScanRecord& record) override;
    void pairing_finished(const models::PairingRecord& record) override;
    // Counts a reprint; keeps no ids.
    void label_requested(const models::LabelRequestRecord& record) override;
    void copy_finished(const models::CopyRecord& record) override;
    void copy_checked(const models::CopyCheckedRecord& record) override;
    void copy_ended(const models::CopyEndRecord& record) override;

  private:
    void taken(models::JobId job_id);

    std::shared_ptr<StationMetrics> figures_;
    std::mutex mutex_;
    // The jobs of this run's copies that have not ended: an earlier run's job ending now was
    // never counted waiting here.
    std::set<models::JobId> waiting_;
};

}  // namespace pellion::metrics

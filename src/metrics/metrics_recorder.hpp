#pragma once

// The station's records counted into its figures: scans, pairings with their report time,
// reprints and printed copies with their time.

#include <cstdint>
#include <memory>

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

  private:
    std::shared_ptr<StationMetrics> figures_;
};

}  // namespace pellion::metrics

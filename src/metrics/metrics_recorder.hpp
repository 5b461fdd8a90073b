#pragma once

// The station's records counted into its figures: scans, pairings with their report time,
// reprints and printed copies with their time.

#include <cstdint>
#include <memory>

#include "metrics/station_metrics.hpp"
#include "models/station_record.hpp"
#include "station/recorder.hpp"

namespace pellion::metrics {

class MetricsRecorder final : public StationRecorder {
  public:
    explicit MetricsRecorder(std::shared_ptr<StationMetrics> figures);

    void board_scanned(const BoardScanRecord& record) override;
    void battery_scanned(const BatteryScanRecord& record) override;
    void invalid_scanned(const InvalidScanRecord& record) override;
    void pairing_finished(const PairingRecord& record) override;
    // Counts a reprint; keeps no ids.
    void label_requested(const LabelRequestRecord& record) override;
    void copy_finished(const CopyRecord& record) override;

  private:
    std::shared_ptr<StationMetrics> figures_;
};

}  // namespace pellion::metrics

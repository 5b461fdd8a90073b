#pragma once

// The recorders the scanner, the assembly manager and the printer tell their work to as it
// happens (the journal on disk, the fleet counters, the sounds). Each record point's default
// does nothing, so a recorder overrides only what it keeps.

#include <memory>
#include <utility>
#include <vector>

#include "models/station_record.hpp"

namespace pellion {

class StationRecorder {
  public:
    virtual ~StationRecorder() = default;
    virtual void board_scanned(const BoardScanRecord&) {}
    virtual void battery_scanned(const BatteryScanRecord&) {}
    virtual void invalid_scanned(const InvalidScanRecord&) {}
    virtual void pairing_finished(const PairingRecord&) {}
    // Called before the printer sees the request; never waits.
    virtual void label_requested(const LabelRequestRecord&) {}
    virtual void copy_finished(const CopyRecord&) {}
    virtual void copy_waiting(const CopyWaitingRecord&) {}
    virtual void copy_ended(const CopyEndRecord&) {}
    virtual void scanner_lost(const ScannerLostRecord&) {}
};

// Hands every record to each of its recorders in turn.
class StationRecorders final : public StationRecorder {
  public:
    StationRecorders() = default;
    explicit StationRecorders(std::vector<std::shared_ptr<StationRecorder>> recorders)
        : recorders_(std::move(recorders)) {}

    void add(std::shared_ptr<StationRecorder> recorder) {
        if (recorder) recorders_.push_back(std::move(recorder));
    }

    void board_scanned(const BoardScanRecord& r) override {
        for (auto& each : recorders_) each->board_scanned(r);
    }
    void battery_scanned(const BatteryScanRecord& r) override {
        for (auto& each : recorders_) each->battery_scanned(r);
    }
    void invalid_scanned(const InvalidScanRecord& r) override {
        for (auto& each : recorders_) each->invalid_scanned(r);
    }
    void pairing_finished(const PairingRecord& r) override {
        for (auto& each : recorders_) each->pairing_finished(r);
    }
    void label_requested(const LabelRequestRecord& r) override {
        for (auto& each : recorders_) each->label_requested(r);
    }
    void copy_finished(const CopyRecord& r) override {
        for (auto& each : recorders_) each->copy_finished(r);
    }
    void copy_waiting(const CopyWaitingRecord& r) override {
        for (auto& each : recorders_) each->copy_waiting(r);
    }
    void copy_ended(const CopyEndRecord& r) override {
        for (auto& each : recorders_) each->copy_ended(r);
    }
    void scanner_lost(const ScannerLostRecord& r) override {
        for (auto& each : recorders_) each->scanner_lost(r);
    }

  private:
    std::vector<std::shared_ptr<StationRecorder>> recorders_;
};

using SharedStationRecorder = std::shared_ptr<StationRecorder>;

}  // namespace pellion

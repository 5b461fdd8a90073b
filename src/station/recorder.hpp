#pragma once

// The recorders the scanner, the assembly manager and the printer tell their work to as it
// happens (the journal on disk, the fleet counters, the sounds). Each record point's default
// does nothing, so a recorder overrides only what it keeps.

#include <memory>
#include <utility>
#include <vector>

#include "models/station_record.hpp"

namespace pellion::station {

class StationRecorder {
  public:
    virtual ~StationRecorder() = default;
    virtual void board_scanned(const models::BoardScanRecord&) {}
    virtual void battery_scanned(const models::BatteryScanRecord&) {}
    virtual void invalid_scanned(const models::InvalidScanRecord&) {}
    virtual void pairing_finished(const models::PairingRecord&) {}
    // Called before the printer sees the request; never waits.
    virtual void label_requested(const models::LabelRequestRecord&) {}
    virtual void copy_finished(const models::CopyRecord&) {}
    virtual void copy_checked(const models::CopyCheckedRecord&) {}
    virtual void copy_waiting(const models::CopyWaitingRecord&) {}
    virtual void copy_ended(const models::CopyEndRecord&) {}
    virtual void scanner_lost(const models::ScannerLostRecord&) {}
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

    void board_scanned(const models::BoardScanRecord& r) override {
        for (auto& each : recorders_) each->board_scanned(r);
    }
    void battery_scanned(const models::BatteryScanRecord& r) override {
        for (auto& each : recorders_) each->battery_scanned(r);
    }
    void invalid_scanned(const models::InvalidScanRecord& r) override {
        for (auto& each : recorders_) each->invalid_scanned(r);
    }
    void pairing_finished(const models::PairingRecord& r) override {
        for (auto& each : recorders_) each->pairing_finished(r);
    }
    void label_requested(const models::LabelRequestRecord& r) override {
        for (auto& each : recorders_) each->label_requested(r);
    }
    void copy_finished(const models::CopyRecord& r) override {
        for (auto& each : recorders_) each->copy_finished(r);
    }
    void copy_checked(const models::CopyCheckedRecord& r) override {
        for (auto& each : recorders_) each->copy_checked(r);
    }
    void copy_waiting(const models::CopyWaitingRecord& r) override {
        for (auto& each : recorders_) each->copy_waiting(r);
    }
    void copy_ended(const models::CopyEndRecord& r) override {
        for (auto& each : recorders_) each->copy_ended(r);
    }
    void scanner_lost(const models::ScannerLostRecord& r) override {
        for (auto& each : recorders_) each->scanner_lost(r);
    }

  private:
    std::vector<std::shared_ptr<StationRecorder>> recorders_;
};

using SharedStationRecorder = std::shared_ptr<StationRecorder>;

}  // namespace pellion::station

#pragma once

// Which outcome the operator hears: the station's records, taken as they happen on the
// runtime's side, each turned into one of the three sounds. The one place that maps outcomes
// to sounds.

#include <memory>

#include "models/station_record.hpp"
#include "models/station_sound.hpp"
#include "sound/sound_player.hpp"
#include "station/recorder.hpp"

namespace pellion::sound {

// done:    an assembly's (or a K board's) labels asked of the printer, its report accepted
// look:    a wrong product, an outdated battery, a barcode that is no serial
// failure: a report refused or not delivered, a board serial the companion could not map,
//          a label copy not printed (refused by the print server, aborted or canceled at the
//          printer) or left waiting at the printer, the scanner unplugged
class SoundRecorder final : public station::StationRecorder {
  public:
    explicit SoundRecorder(std::shared_ptr<SoundOutput> output) : output_(std::move(output)) {}

    void board_scanned(const models::BoardScanRecord& record) override;
    void battery_scanned(const models::BatteryScanRecord& record) override;
    void invalid_scanned(const models::InvalidScanRecord& record) override;
    void pairing_finished(const models::PairingRecord& record) override;
    // Plays at once and keeps no ids.
    void label_requested(const models::LabelRequestRecord& record) override;
    void copy_finished(const models::CopyRecord& record) override;
    void copy_checked(const models::CopyCheckedRecord& record) override;
    void copy_waiting(const models::CopyWaitingRecord& record) override;
    // A copy of an earlier run is nobody's at this station now: no sound.
    void copy_ended(const models::CopyEndRecord& record) override;
    void scanner_lost(const models::ScannerLostRecord& record) override;

  private:
    std::shared_ptr<SoundOutput> output_;
};

}  // namespace pellion::sound

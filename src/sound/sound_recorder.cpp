#include "sound/sound_recorder.hpp"

namespace pellion::sound {

void SoundRecorder::board_scanned(const models::BoardScanRecord& record) {
    // The board cannot be paired: the operator has to scan it again.
    if (!record.product_serial) output_->play(models::Sound::Failure);
}

void SoundRecorder::battery_scanned(const models::BatteryScanRecord& record) {
    if (record.outdated) output_->play(models::Sound::Look);
}

void SoundRecorder::invalid_scanned(const models::InvalidScanRecord&) {
    output_->play(models::Sound::Look);
}

void SoundRecorder::pairing_finished(const models::PairingRecord& record) {
    switch (record.outcome) {
        case models::PairingOutcome::Reported:
            // Done once its labels are asked for, right after.
            return;
        case models::PairingOutcome::WrongProduct:
            output_->play(models::Sound::Look);
            return;
        case models::PairingOutcome::Refused:
        case models::PairingOutcome::NotDelivered:
            output_->play(models::Sound::Failure);
            return;
    }
}

void SoundRecorder::label_requested(const models::LabelRequestRecord& record) {
    // Reprints and recoveries are the operator's own clicks: no sound.
    if (record.purpose == models::LabelPurpose::Assembly) output_->play(models::Sound::Done);
}

void SoundRecorder::copy_finished(const models::CopyRecord& record) {
    // A copy whose answer was lost fails only once the print server says it has no job.
    if (!record.job_id && !record.maybe_taken) output_->play(models::Sound::Failure);
}

void SoundRecorder::copy_checked(const models::CopyCheckedRecord& record) {
    if (!record.job_id) output_->play(models::Sound::Failure);
}

void SoundRecorder::copy_waiting(const models::CopyWaitingRecord&) {
    output_->play(models::Sound::Failure);
}

void SoundRecorder::copy_ended(const models::CopyEndRecord& record) {
    const bool failed = models::job_failed(record.end);
    if (failed && record.request) output_->play(models::Sound::Failure);
}

void SoundRecorder::scanner_lost(const models::ScannerLostRecord&) {
    output_->play(models::Sound::Failure);
}

}  // namespace pellion::sound

#include "sound/sound_recorder.hpp"

namespace pellion::sound {

void SoundRecorder::board_scanned(const BoardScanRecord& record) {
    // The board cannot be paired: the operator has to scan it again.
    if (!record.product_serial) output_->play(Sound::Failure);
}

void SoundRecorder::battery_scanned(const BatteryScanRecord& record) {
    if (record.outdated) output_->play(Sound::Look);
}

void SoundRecorder::invalid_scanned(const InvalidScanRecord&) {
    output_->play(Sound::Look);
}

void SoundRecorder::pairing_finished(const PairingRecord& record) {
    switch (record.outcome) {
        case PairingOutcome::Reported:
            // Done once its labels are asked for, right after.
            return;
        case PairingOutcome::WrongProduct:
            output_->play(Sound::Look);
            return;
        case PairingOutcome::Refused:
        case PairingOutcome::NotDelivered:
            output_->play(Sound::Failure);
            return;
    }
}

void SoundRecorder::label_requested(const LabelRequestRecord& record) {
    // Reprints and recoveries are the operator's own clicks: no sound.
    if (record.purpose == LabelPurpose::Assembly) output_->play(Sound::Done);
}

void SoundRecorder::copy_finished(const CopyRecord& record) {
    if (!record.job_id) output_->play(Sound::Failure);
}

void SoundRecorder::copy_waiting(const CopyWaitingRecord&) {
    output_->play(Sound::Failure);
}

void SoundRecorder::copy_ended(const CopyEndRecord& record) {
    const bool failed = record.end == JobEnd::Aborted || record.end == JobEnd::Canceled;
    if (failed && record.request != 0) output_->play(Sound::Failure);
}

void SoundRecorder::scanner_lost(const ScannerLostRecord&) {
    output_->play(Sound::Failure);
}

}  // namespace pellion::sound

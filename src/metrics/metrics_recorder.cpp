#include "metrics/metrics_recorder.hpp"

#include <utility>

namespace pellion::metrics {
namespace {

AssemblyOutcome assembly_outcome(PairingOutcome outcome) {
    switch (outcome) {
        case PairingOutcome::Reported:
            return AssemblyOutcome::Reported;
        case PairingOutcome::Refused:
            return AssemblyOutcome::Refused;
        case PairingOutcome::NotDelivered:
            return AssemblyOutcome::NotDelivered;
        case PairingOutcome::WrongProduct:
            return AssemblyOutcome::WrongProduct;
    }
    return AssemblyOutcome::NotDelivered;
}

}  // namespace

MetricsRecorder::MetricsRecorder(std::shared_ptr<StationMetrics> figures)
    : figures_(std::move(figures)) {}

void MetricsRecorder::board_scanned(const BoardScanRecord&) {
    figures_->scan(ScanKind::Board);
}

void MetricsRecorder::battery_scanned(const BatteryScanRecord&) {
    figures_->scan(ScanKind::Battery);
}

void MetricsRecorder::invalid_scanned(const InvalidScanRecord&) {
    figures_->scan(ScanKind::Invalid);
}

void MetricsRecorder::pairing_finished(const PairingRecord& record) {
    // A wrong product sends no report, so it has no report time to show.
    std::optional<Seconds> report;
    if (record.outcome != PairingOutcome::WrongProduct) report = record.report_duration;
    figures_->assembly(record.selected, assembly_outcome(record.outcome), report);
}

void MetricsRecorder::label_requested(const LabelRequestRecord& record) {
    if (record.purpose == LabelPurpose::Reprint) figures_->reprint();
}

void MetricsRecorder::copy_finished(const CopyRecord& record) {
    figures_->label(record.job_id ? LabelOutcome::Printed : LabelOutcome::Failed,
                    Seconds(record.duration));
}

}  // namespace pellion::metrics

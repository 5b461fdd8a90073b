#include "metrics/metrics_recorder.hpp"

#include <utility>

namespace pellion::metrics {
namespace {

AssemblyOutcome assembly_outcome(models::PairingOutcome outcome) {
    switch (outcome) {
        case models::PairingOutcome::Reported:
            return AssemblyOutcome::Reported;
        case models::PairingOutcome::Refused:
            return AssemblyOutcome::Refused;
        case models::PairingOutcome::NotDelivered:
            return AssemblyOutcome::NotDelivered;
        case models::PairingOutcome::WrongProduct:
            return AssemblyOutcome::WrongProduct;
    }
    return AssemblyOutcome::NotDelivered;
}

}  // namespace

MetricsRecorder::MetricsRecorder(std::shared_ptr<StationMetrics> figures)
    : figures_(std::move(figures)) {}

void MetricsRecorder::board_scanned(const models::BoardScanRecord&) {
    figures_->scan(ScanKind::Board);
}

void MetricsRecorder::battery_scanned(const models::BatteryScanRecord&) {
    figures_->scan(ScanKind::Battery);
}

void MetricsRecorder::invalid_scanned(const models::InvalidScanRecord&) {
    figures_->scan(ScanKind::Invalid);
}

void MetricsRecorder::pairing_finished(const models::PairingRecord& record) {
    // A wrong product sends no report, so it has no report time to show.
    std::optional<Seconds> report;
    if (record.outcome != models::PairingOutcome::WrongProduct) report = record.report_duration;
    figures_->assembly(record.selected, assembly_outcome(record.outcome), report);
}

void MetricsRecorder::label_requested(const models::LabelRequestRecord& record) {
    if (record.purpose == models::LabelPurpose::Reprint) figures_->reprint();
}

void MetricsRecorder::taken(models::JobId job_id) {
    {
        std::lock_guard lock(mutex_);
        if (!waiting_.insert(job_id).second) return;
    }
    figures_->label_taken();
}

void MetricsRecorder::copy_finished(const models::CopyRecord& record) {
    figures_->copy_sent(Seconds(record.duration));
    if (record.job_id) {
        taken(*record.job_id);
    } else if (!record.maybe_taken) {
        figures_->label_ended(LabelOutcome::Failed, false);
    }
    // A copy whose answer was lost counts once the print server has been asked about it.
}

void MetricsRecorder::copy_checked(const models::CopyCheckedRecord& record) {
    if (record.job_id) {
        taken(*record.job_id);
    } else {
        figures_->label_ended(LabelOutcome::Failed, false);
    }
}

void MetricsRecorder::copy_ended(const models::CopyEndRecord& record) {
    bool was_waiting = false;
    {
        std::lock_guard lock(mutex_);
        was_waiting = waiting_.erase(record.job_id) > 0;
    }
    std::optional<LabelOutcome> outcome;
    if (record.end == models::JobEnd::Completed) outcome = LabelOutcome::Printed;
    if (models::job_failed(record.end)) outcome = LabelOutcome::Failed;
    figures_->label_ended(outcome, was_waiting);
}

}  // namespace pellion::metrics

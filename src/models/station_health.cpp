#include "models/station_health.hpp"

#include "core/log.hpp"

namespace pellion {
namespace {

constexpr auto kLogTarget = "pellion::station_health";

const char* state_word(PeerState state) {
    switch (state) {
        case PeerState::Unknown:
            return "unknown";
        case PeerState::Ready:
            return "ready";
        case PeerState::Missing:
            return "missing";
        case PeerState::Failing:
            return "failing";
        case PeerState::Offline:
            return "offline";
        case PeerState::Unreachable:
            return "unreachable";
    }
    return "unknown";
}

}  // namespace

StationHealthCell::StationHealthCell(UiContextContainer ui_context, HealthClock clock)
    : ui_context_(std::move(ui_context)), clock_(std::move(clock)) {}

StationHealth StationHealthCell::get() const {
    std::lock_guard lock(mutex_);
    return health_;
}

void StationHealthCell::set(PeerHealth& peer, const char* name, PeerState state,
                            const std::string* error) {
    if (error) {
        peer.error = *error;
        peer.error_time = clock_();
    }
    if (peer.state == state) return;
    peer.state = state;
    if (state == PeerState::Ready) {
        LOG_INFO(kLogTarget, "{} ready", name);
    } else {
        LOG_INFO(kLogTarget, "{} {}: {}", name, state_word(state), peer.error);
    }
    // Lock order: this cell's, then the container's.
    if (ui_context_) request_repaint(ui_context_);
}

void StationHealthCell::report(PeerHealth StationHealth::*peer, const char* name, PeerState state,
                               const Error* error) {
    const std::string text = error ? error->one_line() : std::string();
    std::lock_guard lock(mutex_);
    set(health_.*peer, name, state, error ? &text : nullptr);
}

void StationHealthCell::scanner_ready() {
    report(&StationHealth::scanner, "Scanner", PeerState::Ready, nullptr);
}

void StationHealthCell::scanner_missing(const Error& error) {
    report(&StationHealth::scanner, "Scanner", PeerState::Missing, &error);
}

void StationHealthCell::companion_ready() {
    report(&StationHealth::companion, "Companion", PeerState::Ready, nullptr);
}

void StationHealthCell::companion_unreachable(const Error& error) {
    report(&StationHealth::companion, "Companion", PeerState::Unreachable, &error);
}

void StationHealthCell::journal_ready() {
    report(&StationHealth::journal, "Journal", PeerState::Ready, nullptr);
}

void StationHealthCell::journal_failing(const Error& error) {
    report(&StationHealth::journal, "Journal", PeerState::Failing, &error);
}

void StationHealthCell::print_accepted() {
    std::lock_guard lock(mutex_);
    job_ = JobOutcome::Accepted;
    // A job got through, so the print server answers whatever the last poll found.
    if (queue_ && queue_->kind == QueueReport::Kind::Unanswered) queue_.reset();
    update_printer(nullptr);
}

void StationHealthCell::print_failed(const std::string& text, const Error& error) {
    std::string line = error.one_line();
    std::lock_guard lock(mutex_);
    job_ = JobOutcome::Failed;
    job_error_ = line;
    health_.last_print_failure = {health_.last_print_failure.sequence + 1, text};
    update_printer(&line);
    // The window shows the failure beside the assembly even when the state stays the same.
    if (ui_context_) request_repaint(ui_context_);
}

void StationHealthCell::queue_reported(QueueReport report) {
    std::lock_guard lock(mutex_);
    const bool failure = report.kind != QueueReport::Kind::Fine;
    queue_ = std::move(report);
    update_printer(failure ? &queue_->detail : nullptr);
}

// The queue's own word wins: a stopped queue prints nothing whatever the last job did. Then a
// failed job, until the next accepted one; then a server that did not answer the poll.
void StationHealthCell::update_printer(const std::string* error) {
    using Kind = QueueReport::Kind;
    PeerState state = PeerState::Unknown;
    if (queue_ && queue_->kind == Kind::Offline) {
        state = PeerState::Offline;
    } else if (job_ == JobOutcome::Failed) {
        state = PeerState::Failing;
    } else if (queue_ && queue_->kind == Kind::Unanswered) {
        state = PeerState::Failing;
    } else if (job_ == JobOutcome::Accepted || queue_) {
        state = PeerState::Ready;
    }
    // Leaving the offline state for a failing one names the failure that still holds.
    if (!error && state != health_.printer.state && state == PeerState::Failing)
        health_.printer.error = job_ == JobOutcome::Failed ? job_error_ : queue_->detail;
    set(health_.printer, "Printer", state, error);
}

}  // namespace pellion

#include "station/health_cell.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"

namespace pellion {
namespace {

constexpr auto kLogTarget = "pellion::station_health";

std::chrono::seconds whole_seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d);
}

}  // namespace

StationHealthCell::StationHealthCell(UiContextContainer ui_context, HealthClock clock,
                                     SteadyClock steady_clock)
    : ui_context_(std::move(ui_context)),
      clock_(std::move(clock)),
      steady_clock_(std::move(steady_clock)) {}

StationHealth StationHealthCell::get() const {
    std::lock_guard lock(mutex_);
    return health_;
}

void StationHealthCell::set(PeerHealth& peer, const char* name, PeerState state,
                            const std::string* error) {
    // The peer is off for this run: what its tasks report changes nothing.
    if (peer.state == PeerState::BadSetting) return;
    if (error) {
        peer.error = *error;
        peer.error_time = clock_();
    }
    if (peer.state == state) return;
    peer.state = state;
    if (state == PeerState::Ready) {
        LOG_INFO(kLogTarget, "{} ready", name);
    } else if (state == PeerState::BadSetting) {
        LOG_ERROR(kLogTarget, "{}: bad setting {}: {}", name, peer.setting, peer.error);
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

void StationHealthCell::companion_unreachable(const Error& error) {
    report(&StationHealth::companion, "Companion", PeerState::Unreachable, &error);
}

void StationHealthCell::companion_answered(unsigned status, const Error* refused) {
    const std::string text = refused ? refused->one_line() : std::string();
    std::lock_guard lock(mutex_);
    PeerHealth& companion = health_.companion;
    if (refused) {
        // A new status is a new state for the entry, which names it.
        if (companion.state == PeerState::Refusing && companion.refused_status != status)
            companion.state = PeerState::Unknown;
        companion.refused_status = status;
        set(companion, "Companion", PeerState::Refusing, &text);
        return;
    }
    // Only a 2xx answer ends a refusal: a mapping's 404 says nothing about the reports.
    const bool success = status >= 200 && status <= 299;
    if (companion.state == PeerState::Refusing && !success) return;
    set(companion, "Companion", PeerState::Ready, nullptr);
}

void StationHealthCell::journal_ready() {
    report(&StationHealth::journal, "Journal", PeerState::Ready, nullptr);
}

void StationHealthCell::journal_failing(const Error& error) {
    report(&StationHealth::journal, "Journal", PeerState::Failing, &error);
}

void StationHealthCell::bad_setting(SettingPeer peer, const std::string& setting,
                                    const std::string& detail) {
    std::lock_guard lock(mutex_);
    PeerHealth& health = peer == SettingPeer::Scanner   ? health_.scanner
                         : peer == SettingPeer::Printer ? health_.printer
                                                        : health_.companion;
    const char* name = peer == SettingPeer::Scanner   ? "Scanner"
                       : peer == SettingPeer::Printer ? "Printer"
                                                      : "Companion";
    health.setting = setting;
    set(health, name, PeerState::BadSetting, &detail);
}

void StationHealthCell::print_accepted() {
    std::lock_guard lock(mutex_);
    job_ = JobOutcome::Accepted;
    // A job got through, so the print server answers whatever the last poll found.
    if (queue_ && queue_->kind == QueueReport::Kind::Unanswered) queue_.reset();
    update_printer(nullptr);
}

void StationHealthCell::print_finished(const PrintRequest& request) {
    std::lock_guard lock(mutex_);
    add_outcome(request, true);
}

void StationHealthCell::print_failed(const PrintRequest& request, const Error& error) {
    std::string line = error.one_line();
    std::lock_guard lock(mutex_);
    job_ = JobOutcome::Failed;
    job_error_ = line;
    add_outcome(request, false);
    update_printer(&line);
}

void StationHealthCell::print_waiting(const PrintRequest& request, const std::string& reason) {
    std::lock_guard lock(mutex_);
    add_outcome(request, false, reason);
}

void StationHealthCell::add_outcome(const PrintRequest& request, bool printed,
                                    std::string waiting) {
    auto& outcomes = health_.label_outcomes;
    if (outcomes.size() == kLabelOutcomesKept) outcomes.erase(outcomes.begin());
    const bool is_waiting = !waiting.empty();
    outcomes.push_back(
        {++outcomes_, request.id, request.reprint_of, printed, is_waiting, std::move(waiting)});
    // The window marks or clears the assembly's note even when the state stays the same.
    if (ui_context_) request_repaint(ui_context_);
}

PeerHealth& StationHealthCell::slow_peer(SlowPeer peer) {
    return peer == SlowPeer::Printer ? health_.printer : health_.companion;
}

std::uint64_t StationHealthCell::exchange_began(SlowPeer peer) {
    const auto now = steady_clock_();
    std::lock_guard lock(mutex_);
    const std::uint64_t token = ++exchanges_;
    outstanding_[static_cast<int>(peer)].emplace(token, now);
    update_outstanding(peer);
    return token;
}

void StationHealthCell::exchange_ended(SlowPeer peer, std::uint64_t token) {
    const auto now = steady_clock_();
    std::lock_guard lock(mutex_);
    auto& outstanding = outstanding_[static_cast<int>(peer)];
    const auto it = outstanding.find(token);
    if (it == outstanding.end()) return;
    const auto began = it->second;
    outstanding.erase(it);
    update_outstanding(peer);
    PeerHealth& health = slow_peer(peer);
    if (!health.not_answering) return;
    // Still slow while an older exchange waits.
    if (health.outstanding_since && now - *health.outstanding_since > kSlowExchange) return;
    health.not_answering = false;
    LOG_INFO(kLogTarget, "{} answered after {} s",
             peer == SlowPeer::Printer ? "Printer" : "Companion",
             whole_seconds(now - began).count());
    if (ui_context_) request_repaint(ui_context_);
}

void StationHealthCell::update_outstanding(SlowPeer peer) {
    const auto& outstanding = outstanding_[static_cast<int>(peer)];
    PeerHealth& health = slow_peer(peer);
    health.outstanding_since.reset();
    // Tokens grow with time, but a clock may be replaced: the earliest start is the minimum.
    for (const auto& [token, began] : outstanding) {
        if (!health.outstanding_since || began < *health.outstanding_since)
            health.outstanding_since = began;
    }
}

void StationHealthCell::check_slow_exchanges() {
    const auto now = steady_clock_();
    std::lock_guard lock(mutex_);
    for (SlowPeer peer : {SlowPeer::Printer, SlowPeer::Companion}) {
        PeerHealth& health = slow_peer(peer);
        const bool slow =
            health.outstanding_since && now - *health.outstanding_since > kSlowExchange;
        if (!slow || health.not_answering) continue;
        health.not_answering = true;
        LOG_INFO(kLogTarget, "{} not answering: no answer for {} s",
                 peer == SlowPeer::Printer ? "Printer" : "Companion",
                 whole_seconds(now - *health.outstanding_since).count());
        if (ui_context_) request_repaint(ui_context_);
    }
}

std::shared_ptr<void> watch_exchange(const SharedStationHealth& health, SlowPeer peer) {
    if (!health) return nullptr;
    const std::uint64_t token = health->exchange_began(peer);
    // A non-null pointer whose deleter ends the exchange, also when a coroutine frame holding
    // it is dropped.
    return std::shared_ptr<void>(
        health.get(), [health, peer, token](void*) { health->exchange_ended(peer, token); });
}

namespace {

PeerState condition_state(PrinterCondition condition) {
    switch (condition) {
        case PrinterCondition::OutOfLabels:
            return PeerState::OutOfLabels;
        case PrinterCondition::Jammed:
            return PeerState::Jammed;
        case PrinterCondition::CoverOpen:
            return PeerState::CoverOpen;
        case PrinterCondition::Fault:
            return PeerState::Fault;
        case PrinterCondition::LabelsLow:
        case PrinterCondition::Warning:
            return PeerState::Warning;
        case PrinterCondition::None:
            break;
    }
    return PeerState::Unknown;
}

bool is_red(PrinterCondition condition) {
    return condition != PrinterCondition::None && condition != PrinterCondition::LabelsLow &&
           condition != PrinterCondition::Warning;
}

}  // namespace

void StationHealthCell::queue_reported(QueueReport report) {
    std::lock_guard lock(mutex_);
    const bool failure = report.kind != QueueReport::Kind::Fine;
    const bool condition_changed = !queue_ || queue_->condition != report.condition ||
                                   queue_->condition_reason != report.condition_reason;
    queue_ = std::move(report);
    if (queue_->condition != PrinterCondition::None) {
        // The hover names the raw reasons and, through the error's time, since when they hold:
        // a poll that finds the same reasons leaves both alone.
        std::string text =
            fmt::format("printer-state-reasons: {}", fmt::join(queue_->reasons, ", "));
        if (failure) text = fmt::format("{}; {}", queue_->detail, text);
        update_printer(condition_changed ? &text : nullptr);
        return;
    }
    update_printer(failure ? &queue_->detail : nullptr);
}

// What the printer itself reports wins: out of labels says more than the stopped queue that
// follows it. Then the queue's own word: a stopped queue prints nothing whatever the last job
// did. Then a failed job, until the next accepted one; then a server that did not answer the
// poll; then a warning the printer gives while it prints.
void StationHealthCell::update_printer(const std::string* error) {
    using Kind = QueueReport::Kind;
    PeerState state = PeerState::Unknown;
    const PrinterCondition condition = queue_ ? queue_->condition : PrinterCondition::None;
    if (is_red(condition)) {
        state = condition_state(condition);
    } else if (queue_ && queue_->kind == Kind::Offline) {
        state = PeerState::Offline;
    } else if (job_ == JobOutcome::Failed) {
        state = PeerState::Failing;
    } else if (queue_ && queue_->kind == Kind::Unanswered) {
        state = PeerState::Failing;
    } else if (condition != PrinterCondition::None) {
        state = condition_state(condition);
    } else if (job_ == JobOutcome::Accepted || queue_) {
        state = PeerState::Ready;
    }
    // Leaving the offline state for a failing one names the failure that still holds.
    if (!error && state != health_.printer.state && state == PeerState::Failing)
        health_.printer.error = job_ == JobOutcome::Failed ? job_error_ : queue_->detail;
    // The entry names the printer's reason only for a fault or a warning; another reason is
    // another state.
    const std::string reason = state == PeerState::Fault || state == PeerState::Warning
                                   ? queue_->condition_reason
                                   : std::string();
    if (health_.printer.state == state && health_.printer.reason != reason)
        health_.printer.state = PeerState::Unknown;
    health_.printer.reason = reason;
    set(health_.printer, "Printer", state, error);
}

}  // namespace pellion

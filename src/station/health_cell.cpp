#include "station/health_cell.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"

namespace pellion::station {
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

models::StationHealth StationHealthCell::get() const {
    std::lock_guard lock(mutex_);
    return health_;
}

void StationHealthCell::set(models::PeerHealth& peer, const char* name, models::PeerState state,
                            const std::string* error) {
    // The peer is off for this run: what its tasks report changes nothing.
    if (peer.state == models::PeerState::BadSetting) return;
    if (error) {
        peer.error = *error;
        peer.error_time = clock_();
    }
    if (peer.state == state) return;
    peer.state = state;
    if (state == models::PeerState::Ready) {
        LOG_INFO(kLogTarget, "{} ready", name);
    } else if (state == models::PeerState::BadSetting) {
        // One line in the log; the hover shows the value (or the file's line) and why apart.
        std::string detail = peer.error;
        for (auto at = detail.find('\n'); at != std::string::npos; at = detail.find('\n', at))
            detail.replace(at, 1, ": ");
        LOG_ERROR(kLogTarget, "{}: bad setting {}: {}", name, peer.setting, detail);
    } else {
        LOG_INFO(kLogTarget, "{} {}: {}", name, models::state_word(state), peer.error);
    }
    // Lock order: this cell's, then the container's.
    if (ui_context_) request_repaint(ui_context_);
}

void StationHealthCell::report(models::PeerHealth models::StationHealth::*peer, const char* name,
                               models::PeerState state, const core::Error* error) {
    const std::string text = error ? error->one_line() : std::string();
    std::lock_guard lock(mutex_);
    set(health_.*peer, name, state, error ? &text : nullptr);
}

void StationHealthCell::scanner_ready() {
    report(&models::StationHealth::scanner, "Scanner", models::PeerState::Ready, nullptr);
}

void StationHealthCell::scanner_missing(const core::Error& error) {
    report(&models::StationHealth::scanner, "Scanner", models::PeerState::Missing, &error);
}

void StationHealthCell::companion_unreachable(const core::Error& error) {
    report(&models::StationHealth::companion, "Companion", models::PeerState::Unreachable, &error);
}

void StationHealthCell::companion_answered(unsigned status, const core::Error* refused) {
    const std::string text = refused ? refused->one_line() : std::string();
    std::lock_guard lock(mutex_);
    models::PeerHealth& companion = health_.companion;
    if (refused) {
        // A new status is a new state for the entry, which names it.
        if (companion.state == models::PeerState::Refusing && companion.refused_status != status)
            companion.state = models::PeerState::Unknown;
        companion.refused_status = status;
        set(companion, "Companion", models::PeerState::Refusing, &text);
        return;
    }
    // Only a 2xx answer ends a refusal: a mapping's 404 says nothing about the reports.
    const bool success = status >= 200 && status <= 299;
    if (companion.state == models::PeerState::Refusing && !success) return;
    set(companion, "Companion", models::PeerState::Ready, nullptr);
}

void StationHealthCell::journal_ready() {
    report(&models::StationHealth::journal, "Journal", models::PeerState::Ready, nullptr);
}

void StationHealthCell::journal_failing(const core::Error& error) {
    report(&models::StationHealth::journal, "Journal", models::PeerState::Failing, &error);
}

void StationHealthCell::plant_record(models::PlantRecordHealth plant) {
    std::lock_guard lock(mutex_);
    if (health_.plant == plant) return;
    // Each change of state once, as for the other peers; the count of waiting events is not
    // news.
    if (!health_.plant || health_.plant->state != plant.state)
        LOG_INFO(kLogTarget, "{}{}", plant.text, plant.detail.empty() ? "" : ": " + plant.detail);
    health_.plant = std::move(plant);
    // Lock order: this cell's, then the container's.
    if (ui_context_) request_repaint(ui_context_);
}

void StationHealthCell::bad_setting(models::SettingPeer peer, const std::string& setting,
                                    const std::string& detail) {
    std::lock_guard lock(mutex_);
    models::PeerHealth& health = peer == models::SettingPeer::Scanner   ? health_.scanner
                                 : peer == models::SettingPeer::Printer ? health_.printer
                                                                        : health_.companion;
    const char* name = peer == models::SettingPeer::Scanner   ? "Scanner"
                       : peer == models::SettingPeer::Printer ? "Printer"
                                                              : "Companion";
    health.setting = setting;
    set(health, name, models::PeerState::BadSetting, &detail);
}

void StationHealthCell::print_accepted() {
    std::lock_guard lock(mutex_);
    job_ = JobOutcome::Accepted;
    // A job got through, so the print server answers whatever the last poll found.
    if (queue_ && queue_->kind == models::QueueReport::Kind::Unanswered) queue_.reset();
    update_printer(nullptr);
}

void StationHealthCell::print_failed(const core::Error& error) {
    std::string line = error.one_line();
    std::lock_guard lock(mutex_);
    job_ = JobOutcome::Failed;
    job_error_ = line;
    update_printer(&line);
}

models::PeerHealth& StationHealthCell::slow_peer(models::SlowPeer peer) {
    return peer == models::SlowPeer::Printer ? health_.printer : health_.companion;
}

std::uint64_t StationHealthCell::exchange_began(models::SlowPeer peer) {
    const auto now = steady_clock_();
    std::lock_guard lock(mutex_);
    const std::uint64_t token = ++exchanges_;
    outstanding_[static_cast<int>(peer)].emplace(token, now);
    update_outstanding(peer);
    return token;
}

void StationHealthCell::exchange_ended(models::SlowPeer peer, std::uint64_t token) {
    const auto now = steady_clock_();
    std::lock_guard lock(mutex_);
    auto& outstanding = outstanding_[static_cast<int>(peer)];
    const auto it = outstanding.find(token);
    if (it == outstanding.end()) return;
    const auto began = it->second;
    outstanding.erase(it);
    update_outstanding(peer);
    models::PeerHealth& health = slow_peer(peer);
    if (!health.not_answering) return;
    // Still slow while an older exchange waits.
    if (health.outstanding_since && now - *health.outstanding_since > models::kSlowExchange) return;
    health.not_answering = false;
    LOG_INFO(kLogTarget, "{} answered after {} s",
             peer == models::SlowPeer::Printer ? "Printer" : "Companion",
             whole_seconds(now - began).count());
    if (ui_context_) request_repaint(ui_context_);
}

void StationHealthCell::update_outstanding(models::SlowPeer peer) {
    const auto& outstanding = outstanding_[static_cast<int>(peer)];
    models::PeerHealth& health = slow_peer(peer);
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
    for (models::SlowPeer peer : {models::SlowPeer::Printer, models::SlowPeer::Companion}) {
        models::PeerHealth& health = slow_peer(peer);
        const bool slow =
            health.outstanding_since && now - *health.outstanding_since > models::kSlowExchange;
        if (!slow || health.not_answering) continue;
        health.not_answering = true;
        LOG_INFO(kLogTarget, "{} not answering: no answer for {} s",
                 peer == models::SlowPeer::Printer ? "Printer" : "Companion",
                 whole_seconds(now - *health.outstanding_since).count());
        if (ui_context_) request_repaint(ui_context_);
    }
}

std::shared_ptr<void> watch_exchange(const SharedStationHealth& health, models::SlowPeer peer) {
    if (!health) return nullptr;
    const std::uint64_t token = health->exchange_began(peer);
    // A non-null pointer whose deleter ends the exchange, also when a coroutine frame holding
    // it is dropped.
    return std::shared_ptr<void>(
        health.get(), [health, peer, token](void*) { health->exchange_ended(peer, token); });
}

namespace {

models::PeerState condition_state(models::PrinterCondition condition) {
    switch (condition) {
        case models::PrinterCondition::OutOfLabels:
            return models::PeerState::OutOfLabels;
        case models::PrinterCondition::Jammed:
            return models::PeerState::Jammed;
        case models::PrinterCondition::CoverOpen:
            return models::PeerState::CoverOpen;
        case models::PrinterCondition::Fault:
            return models::PeerState::Fault;
        case models::PrinterCondition::LabelsLow:
        case models::PrinterCondition::Warning:
            return models::PeerState::Warning;
        case models::PrinterCondition::None:
            break;
    }
    return models::PeerState::Unknown;
}

bool is_red(models::PrinterCondition condition) {
    return condition != models::PrinterCondition::None &&
           condition != models::PrinterCondition::LabelsLow &&
           condition != models::PrinterCondition::Warning;
}

}  // namespace

void StationHealthCell::queue_reported(models::QueueReport report) {
    std::lock_guard lock(mutex_);
    const bool failure = report.kind != models::QueueReport::Kind::Fine;
    const bool condition_changed = !queue_ || queue_->condition != report.condition ||
                                   queue_->condition_reason != report.condition_reason;
    queue_ = std::move(report);
    if (queue_->condition != models::PrinterCondition::None) {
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
    using Kind = models::QueueReport::Kind;
    models::PeerState state = models::PeerState::Unknown;
    const models::PrinterCondition condition =
        queue_ ? queue_->condition : models::PrinterCondition::None;
    if (is_red(condition)) {
        state = condition_state(condition);
    } else if (queue_ && queue_->kind == Kind::Offline) {
        state = models::PeerState::Offline;
    } else if (job_ == JobOutcome::Failed) {
        state = models::PeerState::Failing;
    } else if (queue_ && queue_->kind == Kind::Unanswered) {
        state = models::PeerState::Failing;
    } else if (condition != models::PrinterCondition::None) {
        state = condition_state(condition);
    } else if (job_ == JobOutcome::Accepted || queue_) {
        state = models::PeerState::Ready;
    }
    // Leaving the offline state for a failing one names the failure that still holds.
    if (!error && state != health_.printer.state && state == models::PeerState::Failing)
        health_.printer.error = job_ == JobOutcome::Failed ? job_error_ : queue_->detail;
    // The entry names the printer's reason only for a fault or a warning; another reason is
    // another state.
    const std::string reason =
        state == models::PeerState::Fault || state == models::PeerState::Warning
            ? queue_->condition_reason
            : std::string();
    if (health_.printer.state == state && health_.printer.reason != reason)
        health_.printer.state = models::PeerState::Unknown;
    health_.printer.reason = reason;
    set(health_.printer, "Printer", state, error);
}

}  // namespace pellion::station

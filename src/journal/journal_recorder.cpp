#include "journal/journal_recorder.hpp"

#include <pthread.h>

#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "station/health_cell.hpp"
#include "station/ui_context.hpp"

namespace pellion::journal {
namespace {

constexpr auto kLogTarget = "pellion::journal";
// While the close waits, a write that failed is tried again this often.
constexpr auto kClosingRetry = std::chrono::milliseconds(100);
// Label requests named one by one in the close's warning; the rest are counted.
constexpr std::size_t kNamedRequests = 10;

std::string plural(std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "3 records not written: label requests R07A000000001 (2), …; 1 copy; 2 scans or pairings".
std::string unwritten_text(const std::deque<Entry>& entries) {
    std::vector<std::string> requests;
    std::size_t request_count = 0;
    std::size_t copies = 0;
    std::size_t others = 0;
    for (const Entry& entry : entries) {
        if (const auto* r = std::get_if<models::LabelRequestRecord>(&entry)) {
            if (++request_count <= kNamedRequests)
                requests.push_back(fmt::format("{} ({} cop{})", r->product_serial, r->copies,
                                               r->copies == 1 ? "y" : "ies"));
        } else if (std::holds_alternative<models::CopyRecord>(entry) ||
                   std::holds_alternative<models::CopyCheckedRecord>(entry) ||
                   std::holds_alternative<models::CopyWaitingRecord>(entry) ||
                   std::holds_alternative<models::CopyEndRecord>(entry)) {
            ++copies;
        } else if (!std::holds_alternative<ShippedMark>(entry)) {
            ++others;
        }
    }
    std::vector<std::string> parts;
    if (request_count > 0) {
        parts.push_back(
            fmt::format("{}: {}{}", plural(request_count, "label request", "label requests"),
                        fmt::join(requests, ", "), request_count > kNamedRequests ? ", …" : ""));
    }
    if (copies > 0) parts.push_back(plural(copies, "label copy", "label copies"));
    if (others > 0) parts.push_back(plural(others, "scan or pairing", "scans or pairings"));
    return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace

JournalRecorder::JournalRecorder(std::function<void(const UnfinishedRequest&)> recover,
                                 station::SharedStationHealth health,
                                 station::UiContextContainer ui_context,
                                 JournalRecorderConfig config)
    : health_(std::move(health)),
      config_(std::move(config)),
      owed_(std::make_shared<OwedLabels>(std::move(recover), std::move(ui_context))) {}

void JournalRecorder::wake_for_notice() {
    {
        std::lock_guard lock(queue_mutex_);
        owed_work_ = true;
    }
    wake_.notify_one();
}

JournalRecorder::~JournalRecorder() {
    // The thread holds the recorder while it runs, so it has ended (or never started) here.
    if (thread_.joinable()) thread_.detach();
}

void JournalRecorder::start(AskJobs ask_jobs, FollowJobs follow_jobs) {
    {
        std::lock_guard lock(queue_mutex_);
        if (running_ || closing_) return;
        running_ = true;
    }
    // Before the thread: only the writer reads them afterwards.
    owed_->start(std::move(ask_jobs), std::move(follow_jobs), config_.options.clock(),
                 [weak = weak_from_this()] {
                     if (auto self = weak.lock()) self->wake_for_notice();
                 });
    thread_ = std::thread([self = shared_from_this()] {
        pthread_setname_np(pthread_self(), "pellion-journal");
        self->run();
    });
}

void JournalRecorder::board_scanned(const models::BoardScanRecord& r) {
    enqueue(r);
}
void JournalRecorder::battery_scanned(const models::BatteryScanRecord& r) {
    enqueue(r);
}
void JournalRecorder::invalid_scanned(const models::InvalidScanRecord& r) {
    enqueue(r);
}
void JournalRecorder::pairing_finished(const models::PairingRecord& r) {
    enqueue(r);
}
void JournalRecorder::label_requested(const models::LabelRequestRecord& r) {
    owed_->label_requested(r);
    enqueue(r);
}

void JournalRecorder::copy_finished(const models::CopyRecord& r) {
    enqueue(r);
    // A copy whose answer was lost is not failed until the print server has been asked.
    if (!r.job_id && !r.maybe_taken) owed_->copy_failed(r.request, r.error);
}

void JournalRecorder::copy_checked(const models::CopyCheckedRecord& r) {
    enqueue(r);
    if (!r.job_id) owed_->copy_failed(r.request, "the print server made no job for it");
}

void JournalRecorder::copy_waiting(const models::CopyWaitingRecord& r) {
    enqueue(r);
}

void JournalRecorder::copy_ended(const models::CopyEndRecord& r) {
    enqueue(r);
    if (models::job_failed(r.end)) {
        owed_->copy_failed(r.request,
                           fmt::format("job {} {} at the printer{}", r.job_id, to_string(r.end),
                                       r.reasons.empty() ? "" : fmt::format(" ({})", r.reasons)));
    }
}

void JournalRecorder::events_shipped(std::string journal_id, std::int64_t upto) {
    enqueue(ShippedMark{std::move(journal_id), upto});
}

void JournalRecorder::enqueue(Entry entry) {
    {
        std::lock_guard lock(queue_mutex_);
        if (closed_) return;
        pending_.push_back(std::move(entry));
        trim_backlog();
    }
    wake_.notify_one();
}

void JournalRecorder::trim_backlog() {
    while (pending_.size() > config_.backlog_limit) {
        pending_.pop_front();
        ++dropped_;
    }
}

std::size_t JournalRecorder::waiting() {
    std::lock_guard lock(queue_mutex_);
    return pending_.size() + in_flight_;
}

bool JournalRecorder::journal_open() {
    std::lock_guard lock(queue_mutex_);
    return open_;
}

void JournalRecorder::run() {
    bool failed = false;
    // Events on record that the tables do not show yet.
    bool behind = false;
    for (;;) {
        bool closing = false;
        bool quiet = false;
        {
            std::unique_lock lock(queue_mutex_);
            const auto has_work = [&] {
                return closing_ || !open_ || !pending_.empty() || owed_work_;
            };
            if (failed) {
                // Tried again after a while, or at once when the close asks.
                wake_.wait_for(lock, config_.write_retry_period, [&] { return closing_; });
                if (closing_ && !closed_) wake_.wait_for(lock, kClosingRetry);
            } else if (behind) {
                quiet = !wake_.wait_for(lock, config_.projection_delay, has_work);
            } else {
                wake_.wait(lock, has_work);
            }
            if (closed_) break;
            closing = closing_;
            if (closing && pending_.empty()) break;
        }
        std::lock_guard writer(writer_mutex_);
        failed = quiet ? !project() : !pass(closing);
        behind = journal_ && journal_->unprojected() > 0;
    }
    {
        std::lock_guard writer(writer_mutex_);
        project();
    }
    std::lock_guard lock(queue_mutex_);
    running_ = false;
    idle_.notify_all();
}

void JournalRecorder::flush() {
    std::lock_guard writer(writer_mutex_);
    if (pass(false)) project();
}

void JournalRecorder::flush_events() {
    std::lock_guard writer(writer_mutex_);
    pass(false);
}

bool JournalRecorder::project() {
    if (!journal_ || journal_->unprojected() <= 0) return true;
    auto projected = journal_->project();
    if (projected) return true;
    set_aside_if_damaged(projected.error());
    if (!journal_) {
        std::lock_guard lock(queue_mutex_);
        open_ = false;
    }
    failing(projected.error());
    return false;
}

void JournalRecorder::set_aside_if_damaged(const core::Error& error) {
    if (!journal_->corrupt()) return;
    const std::filesystem::path path = journal_->path();
    journal_.reset();
    next_open_.reset();
    const std::string why = fmt::format("is damaged ({})", error.one_line());
    auto kept = Journal::set_aside(path, config_.options.clock(), why);
    if (!kept) {
        LOG_ERROR(kLogTarget, "The journal {} {} and cannot be set aside: {}", path.string(), why,
                  kept.error().one_line());
    }
}

bool JournalRecorder::pass(bool force_open) {
    if (!ensure_open(force_open)) return false;
    if (!write_batch()) return false;
    bool closing = false;
    {
        std::lock_guard lock(queue_mutex_);
        owed_work_ = false;
        closing = closing_;
    }
    return owed_->pass(*journal_, closing, [this](const core::Error& e) { failing(e); });
}

bool JournalRecorder::ensure_open(bool force) {
    if (journal_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!force && next_open_ && now < *next_open_) return false;
    next_open_ = now + config_.retry_period;
    auto dir = config_.dir();
    if (!dir) {
        failing(dir.error());
        return false;
    }
    JournalOptions options = config_.options;
    options.projection_batch = config_.projection_batch;
    auto opened = Journal::open(*dir, options);
    if (!opened) {
        failing(opened.error().context(fmt::format("Opening the journal in {}", dir->string())));
        return false;
    }
    journal_ = std::move(*opened);
    const OpenReport& report = journal_->open_report();
    LOG_INFO(kLogTarget, "Journal {} open{}{}", journal_->path().string(),
             report.migrated_from ? fmt::format(", migrated from version {}", report.migrated_from)
                                  : std::string(),
             report.removed ? fmt::format(", {} records past retention removed", report.removed)
                            : std::string());
    {
        std::lock_guard lock(queue_mutex_);
        open_ = true;
        if (ever_opened_) {
            // A fresh file after a damaged one: this run's requests with copies still to come
            // go first again, with the copies they had, so that later copies find them.
            std::deque<Entry> again;
            for (auto& [key, open] : open_requests_) {
                if (open.pairing) again.push_back(*open.pairing);
                again.push_back(open.request);
                for (const models::CopyRecord& copy : open.copies) again.push_back(copy);
                for (const models::CopyCheckedRecord& checked : open.checked)
                    again.push_back(checked);
            }
            open_requests_.clear();
            pending_.insert(pending_.begin(), std::make_move_iterator(again.begin()),
                            std::make_move_iterator(again.end()));
            trim_backlog();
        }
    }
    const bool first = !std::exchange(ever_opened_, true);
    if (health_) health_->journal_ready();
    last_failure_.clear();
    if (first) {
        owed_->first_open(*journal_);
    } else {
        owed_->publish(*journal_);
    }
    return true;
}

bool JournalRecorder::write_batch() {
    std::vector<Entry> batch;
    {
        std::lock_guard lock(queue_mutex_);
        if (pending_.empty()) return true;
        batch.assign(std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.end()));
        pending_.clear();
        in_flight_ = batch.size();
    }
    auto written = journal_->write(batch);
    if (written) {
        remember_open(batch);
        owed_->written(*journal_, batch);
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(queue_mutex_);
            in_flight_ = 0;
            dropped = std::exchange(dropped_, 0);
        }
        if (health_) health_->journal_ready();
        last_failure_.clear();
        if (dropped > 0) {
            LOG_WARN(kLogTarget, "{} records could not be kept while the journal was failing",
                     dropped);
        }
        return true;
    }
    // Nothing of the batch was kept: it goes back in front of what came meanwhile, in order.
    set_aside_if_damaged(written.error());
    {
        std::lock_guard lock(queue_mutex_);
        if (!journal_) open_ = false;
        pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin()),
                        std::make_move_iterator(batch.end()));
        in_flight_ = 0;
        trim_backlog();
    }
    failing(written.error());
    return false;
}

void JournalRecorder::remember_open(const std::vector<Entry>& batch) {
    for (const Entry& entry : batch) {
        if (const auto* p = std::get_if<models::PairingRecord>(&entry)) {
            if (p->outcome == models::PairingOutcome::Reported) last_pairing_ = *p;
        } else if (const auto* r = std::get_if<models::LabelRequestRecord>(&entry)) {
            std::optional<models::PairingRecord> pairing;
            if (r->purpose == models::LabelPurpose::Assembly && last_pairing_ &&
                last_pairing_->product_serial == r->product_serial)
                pairing = std::exchange(last_pairing_, std::nullopt);
            if (r->key && r->copies > 0) open_requests_[r->key] = {pairing, *r, {}, {}};
        } else if (const auto* c = std::get_if<models::CopyRecord>(&entry)) {
            auto it = open_requests_.find(c->request);
            if (it == open_requests_.end()) continue;
            it->second.copies.push_back(*c);
            if (it->second.done()) open_requests_.erase(it);
        } else if (const auto* k = std::get_if<models::CopyCheckedRecord>(&entry)) {
            auto it = open_requests_.find(k->request);
            if (it == open_requests_.end()) continue;
            it->second.checked.push_back(*k);
            if (it->second.done()) open_requests_.erase(it);
        }
    }
}

bool JournalRecorder::OpenRequest::done() const {
    std::size_t unanswered = 0;
    for (const models::CopyRecord& c : copies) {
        // The printer drops the rest of a request after a failed copy.
        if (!c.job_id && !c.maybe_taken) return true;
        if (!c.job_id) ++unanswered;
    }
    for (const models::CopyCheckedRecord& k : checked)
        if (!k.job_id) return true;
    // A copy whose answer was lost waits for the print server's word on it.
    return copies.size() >= request.copies && checked.size() >= unanswered;
}

void JournalRecorder::failing(const core::Error& error) {
    // The health line logs each change of state once ("Journal failing: …").
    if (health_) {
        health_->journal_failing(error);
    } else if (std::string text = error.one_line(); text != last_failure_) {
        LOG_ERROR(kLogTarget, "Journal failing: {}", text);
        last_failure_ = std::move(text);
    }
    // An open journal stays open (unless it is damaged): SQLite takes writes again once the
    // disk has room or the lock is free, and a new open would start a new run and take this
    // run's labels for an earlier one's.
}

models::UnprintedLabels JournalRecorder::unprinted_labels() {
    return owed_->notice();
}

void JournalRecorder::print_unprinted_labels() {
    owed_->ask(OwedLabels::Settle::Recover);
}

void JournalRecorder::dismiss_unprinted_labels() {
    owed_->ask(OwedLabels::Settle::Dismiss);
}

bool JournalRecorder::close() {
    bool threaded = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (closed_) return false;
        closing_ = true;
        threaded = running_;
    }
    wake_.notify_all();
    bool finished = true;
    if (threaded) {
        std::unique_lock lock(queue_mutex_);
        finished = idle_.wait_for(lock, config_.close_limit, [&] { return !running_; });
        closed_ = true;
        if (!finished) {
            // A writer between two attempts ends at once; one inside SQLite does not.
            wake_.notify_all();
            finished = idle_.wait_for(lock, kClosingRetry, [&] { return !running_; });
        }
    } else {
        {
            std::lock_guard writer(writer_mutex_);
            if (pass(true)) project();
        }
        std::lock_guard lock(queue_mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    std::deque<Entry> unwritten;
    std::size_t in_flight = 0;
    {
        std::lock_guard lock(queue_mutex_);
        unwritten = std::exchange(pending_, {});
        in_flight = in_flight_;
    }
    if (!unwritten.empty() || in_flight > 0) {
        LOG_WARN(kLogTarget, "Closing with records not written to the journal: {}{}",
                 unwritten.empty() ? std::string() : unwritten_text(unwritten),
                 in_flight > 0
                     ? fmt::format("{}{} still being written", unwritten.empty() ? "" : "; ",
                                   plural(in_flight, "record", "records"))
                     : std::string());
    }
    if (thread_.joinable()) {
        if (finished) {
            thread_.join();
            owed_->stop();
        } else {
            // Stuck in a call that does not return (a hung disk): left to finish or not.
            thread_.detach();
        }
    }
    return !finished;
}

}  // namespace pellion::journal

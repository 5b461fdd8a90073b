#include "journal/journal_recorder.hpp"

#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"

// g++ 12 mistakes Asio's aligned coroutine-frame allocation for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pellion::journal {
namespace {

constexpr auto kLogTarget = "pellion::journal";
constexpr auto kTickPeriod = std::chrono::seconds(1);

bool is_label_request(const Entry& entry) {
    return std::holds_alternative<LabelRequestRecord>(entry);
}

}  // namespace

JournalRecorder::JournalRecorder(std::function<void(PrintRequest)> print,
                                 SharedStationHealth health, UiContextContainer ui_context,
                                 JournalRecorderConfig config)
    : print_(std::move(print)),
      health_(std::move(health)),
      ui_context_(std::move(ui_context)),
      config_(std::move(config)) {}

void JournalRecorder::start(asio::thread_pool& pool) {
    {
        std::lock_guard lock(mutex_);
        pool_ = &pool;
    }
    auto self = shared_from_this();
    // Opening checks and trims the file: on the pool, so the tasks start at once.
    asio::post(pool, [self] { self->flush(); });
    // While the journal fails, what waits is tried again; a reported pairing that found no
    // label request after it is written at the next tick.
    auto tick = [self]() -> Task<void> {
        for (;;) {
            co_await sleep_for(kTickPeriod);
            bool waiting = false;
            {
                std::lock_guard lock(self->mutex_);
                waiting = !self->pending_.empty() || !self->journal_;
            }
            if (waiting) self->flush();
        }
    };
    asio::co_spawn(pool, std::move(tick), asio::detached);
}

void JournalRecorder::board_scanned(const BoardScanRecord& r) {
    enqueue(r, true);
}
void JournalRecorder::battery_scanned(const BatteryScanRecord& r) {
    enqueue(r, true);
}
void JournalRecorder::invalid_scanned(const InvalidScanRecord& r) {
    enqueue(r, true);
}
void JournalRecorder::pairing_finished(const PairingRecord& r) {
    // A reported assembly's label request follows at once: both go in one commit.
    enqueue(r, r.outcome != PairingOutcome::Reported);
}
void JournalRecorder::copy_finished(const CopyRecord& r) {
    enqueue(r, true);
}
void JournalRecorder::label_request_dropped(const LabelRequestRecord& r) {
    enqueue(r, false);
}

void JournalRecorder::enqueue(Entry entry, bool write_soon) {
    asio::thread_pool* pool = nullptr;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(entry));
        while (pending_.size() > config_.backlog_limit) {
            pending_.pop_front();
            ++dropped_;
        }
        if (!write_soon || flush_posted_ || !pool_) return;
        flush_posted_ = true;
        pool = pool_;
    }
    asio::post(*pool, [self = shared_from_this()] { self->flush(); });
}

Task<std::int64_t> JournalRecorder::label_requested(LabelRequestRecord r) {
    auto write = [self = shared_from_this(), r = std::move(r)]() mutable {
        return self->write_label_request(std::move(r));
    };
    asio::thread_pool* pool = nullptr;
    {
        std::lock_guard lock(mutex_);
        pool = pool_;
    }
    if (!pool) co_return 0;
    co_return co_await run_blocking(*pool, std::move(write));
}

std::int64_t JournalRecorder::write_label_request(LabelRequestRecord r) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(r));
    if (!ensure_open(false)) {
        // The printer does not wait for a journal that is not there.
        pending_.pop_back();
        return 0;
    }
    auto ids = write_pending();
    return ids && !ids->empty() ? ids->back() : 0;
}

void JournalRecorder::flush() {
    std::lock_guard lock(mutex_);
    flush_posted_ = false;
    if (!ensure_open(false) || pending_.empty()) return;
    write_pending();
}

void JournalRecorder::close() {
    std::lock_guard lock(mutex_);
    // The pool is going: what comes later is written by the next close, if any.
    pool_ = nullptr;
    if (!ensure_open(true) || pending_.empty()) return;
    write_pending();
}

bool JournalRecorder::journal_open() {
    std::lock_guard lock(mutex_);
    return journal_ != nullptr;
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
    const bool checked_later = !checked_ && pool_ != nullptr;
    if (checked_later) options.check_at_open = false;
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
    if (health_) health_->journal_ready();
    publish_unfinished();
    if (checked_later) {
        checked_ = true;
        if (!report.created) {
            // The check reads the whole file: off the lock, so that records go on meanwhile.
            asio::post(*pool_, [self = shared_from_this(), path = journal_->path()] {
                auto verdict = Journal::check(path);
                if (!verdict || verdict->empty()) return;
                std::lock_guard lock(self->mutex_);
                // Opening again with the check moves the file aside and starts a fresh one.
                self->journal_.reset();
                self->next_open_.reset();
                self->ensure_open(true);
            });
        }
    }
    return true;
}

std::optional<std::vector<std::int64_t>> JournalRecorder::write_pending() {
    std::vector<Entry> batch(pending_.begin(), pending_.end());
    auto written = journal_->write(batch);
    if (!written) {
        failing(written.error());
        // A label request whose id was not given is useless later: its labels went to the
        // printer without it. The rest waits for the journal to work again.
        std::erase_if(pending_, is_label_request);
        return std::nullopt;
    }
    pending_.clear();
    if (health_) health_->journal_ready();
    if (dropped_ > 0) {
        LOG_WARN(kLogTarget, "{} records could not be kept while the journal was failing",
                 dropped_);
        dropped_ = 0;
    }
    return std::move(*written);
}

void JournalRecorder::failing(const Error& error) {
    // The health line logs each change of state once ("Journal failing: …").
    if (health_) {
        health_->journal_failing(error);
    } else if (std::string text = error.one_line(); text != last_failure_) {
        LOG_ERROR(kLogTarget, "Journal failing: {}", text);
        last_failure_ = std::move(text);
    }
    // An open journal stays open: SQLite takes writes again once the disk has room, and a
    // new open would start a new run and take this run's labels for an earlier one's.
}

void JournalRecorder::publish_unfinished() {
    auto unfinished = journal_->unfinished();
    if (!unfinished) {
        LOG_ERROR(kLogTarget, "{}", unfinished.error());
        return;
    }
    UnprintedLabels notice;
    for (const UnfinishedRequest& request : *unfinished) {
        notice.copies += request.missing;
        notice.product_serials.push_back(request.product_serial);
    }
    if (notice.copies > 0) {
        LOG_WARN(kLogTarget, "{} label{} not printed before the restart", notice.copies,
                 notice.copies == 1 ? "" : "s");
    }
    {
        std::lock_guard lock(notice_mutex_);
        notice_ = std::move(notice);
    }
    if (ui_context_) request_repaint(ui_context_);
}

UnprintedLabels JournalRecorder::unprinted_labels() {
    std::lock_guard lock(notice_mutex_);
    return notice_;
}

void JournalRecorder::print_unprinted_labels() {
    settle(true);
}

void JournalRecorder::dismiss_unprinted_labels() {
    settle(false);
}

void JournalRecorder::settle(bool recover) {
    {
        std::lock_guard lock(notice_mutex_);
        if (notice_.copies == 0) return;
        // The row goes at once; the journal hears of it on the pool.
        notice_ = {};
    }
    asio::thread_pool* pool = nullptr;
    {
        std::lock_guard lock(mutex_);
        pool = pool_;
    }
    if (!pool) return;
    asio::post(*pool, [self = shared_from_this(), recover] {
        std::lock_guard lock(self->mutex_);
        if (!self->ensure_open(true)) return;
        auto settled = self->journal_->settle_unfinished(recover);
        if (!settled) {
            self->failing(settled.error());
            return;
        }
        std::uint32_t copies = 0;
        for (const UnfinishedRequest& request : *settled) copies += request.missing;
        LOG_INFO(kLogTarget, "{} label{} not printed before the restart: {}", copies,
                 copies == 1 ? "" : "s", recover ? "printing them" : "dismissed");
        if (!recover) return;
        for (UnfinishedRequest& request : *settled) {
            self->print_(PrintRequest{std::move(request.product_serial), request.missing,
                                      request.id, LabelPurpose::Recovery});
        }
    });
}

}  // namespace pellion::journal

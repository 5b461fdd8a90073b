#pragma once

// The journal as the station's recorder: records are queued in memory and written on the
// blocking pool, never on the runtime's worker threads nor the window's. Records that arrive
// together go in one transaction. A journal that cannot be opened or written leaves the
// station working: the health line says "Journal failing", what could not be written waits
// (up to a limit) and the journal is tried again until it works.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "journal/journal.hpp"
#include "models/station_health.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"

namespace pellion::journal {

struct JournalRecorderConfig {
    // The folder of journal.sqlite3, looked up at each attempt to open it.
    std::function<Result<std::filesystem::path>()> dir = state_dir;
    JournalOptions options{};
    // How often a journal that failed is tried again.
    std::chrono::steady_clock::duration retry_period = std::chrono::seconds(5);
    // Records kept while the journal fails; older ones are dropped beyond it.
    std::size_t backlog_limit = 10'000;
};

class JournalRecorder final : public StationRecorder,
                              public LabelRecovery,
                              public std::enable_shared_from_this<JournalRecorder> {
  public:
    // `print` hands a recovery's labels to the printer and must not wait.
    JournalRecorder(std::function<void(PrintRequest)> print, SharedStationHealth health = nullptr,
                    UiContextContainer ui_context = {}, JournalRecorderConfig config = {});

    // Opens the journal on `pool` and starts the retry tick there; the journal's work runs on
    // it from now on. `pool` must outlive every job the recorder posts to it.
    void start(asio::thread_pool& pool);

    void board_scanned(const BoardScanRecord& r) override;
    void battery_scanned(const BatteryScanRecord& r) override;
    void invalid_scanned(const InvalidScanRecord& r) override;
    void pairing_finished(const PairingRecord& r) override;
    Task<std::int64_t> label_requested(LabelRequestRecord r) override;
    void copy_finished(const CopyRecord& r) override;
    void label_request_dropped(const LabelRequestRecord& r) override;

    UnprintedLabels unprinted_labels() override;
    void print_unprinted_labels() override;
    void dismiss_unprinted_labels() override;

    // Writes what still waits, on the calling thread: for the close, once the runtime is
    // stopped.
    void close();

    // Blocking: one attempt to write what waits (opening the journal first if it is not
    // open). Public for the tests and the benchmark, which drive it without a pool.
    void flush();
    // Blocking: queues `r` behind what waits and writes them all; the request's id, or 0.
    std::int64_t write_label_request(LabelRequestRecord r);
    bool journal_open();

  private:
    void enqueue(Entry entry, bool write_soon);
    // With `mutex_` held.
    bool ensure_open(bool force);
    std::optional<std::vector<std::int64_t>> write_pending();
    void publish_unfinished();
    void settle(bool recover);
    void failing(const Error& error);

    asio::thread_pool* pool_ = nullptr;
    std::function<void(PrintRequest)> print_;
    SharedStationHealth health_;
    UiContextContainer ui_context_;
    JournalRecorderConfig config_;

    // Guards the journal and the queue; held while writing.
    std::mutex mutex_;
    std::unique_ptr<Journal> journal_;
    std::deque<Entry> pending_;
    std::uint64_t dropped_ = 0;
    bool flush_posted_ = false;
    std::optional<std::chrono::steady_clock::time_point> next_open_;
    std::string last_failure_;
    // The first open on the pool skips the quick check and runs it afterwards.
    bool checked_ = false;

    std::mutex notice_mutex_;
    UnprintedLabels notice_;
};

}  // namespace pellion::journal

#pragma once

// The journal as the station's recorder. Record points (the window's thread, the runtime's
// worker threads) only put records on a queue under a short lock; a writer thread of the
// journal's own does everything that touches the disk: the open and its check, migrations,
// retention, commits and SQLite's busy waits. Records that arrive together go in one
// transaction. A journal that cannot be opened or written leaves the station working: the
// health line says "Journal failing", what could not be written waits (up to a limit) in its
// order and is written once the journal works again. A damaged file is set aside at once and
// the run goes on in a fresh one.
//
// The journal, as the writer sees it:
//   closed     not opened yet, or set aside      -> open      (ensure_open: Journal::open)
//   open       records are written in batches    -> failing   (write_batch: a busy lock, a
//                                                               full disk; the batch goes back)
//                                                -> closed    (write_batch: damaged, set aside)
//   failing    tried again every write_retry     -> open      (the next write that commits)
// A write commits the batch's events; the tables History reads follow (project) once the queue
// has been quiet for projection_delay, when projection_batch events wait, at flush and at the
// close, and before the journal answers any question of the notice's.
// At the first open only: the copies earlier runs left at the printer go to the job watch
// (follow_waiting), the print server is asked which owed copies it took (offer_unfinished,
// take_jobs_answer: each job found is followed too), then the notice is made
// (publish_unfinished). A click on the notice is settled by the writer (settle); it stays
// greyed until then.
//
// Invariants: records reach the journal in the order they were handed over; nobody but the
// writer touches the disk; the notice is made from the journal alone, by its one rule
// (models::summarize). Lock order: `writer_mutex_`, then `queue_mutex_` or the notice's own
// (owed_labels.hpp; never both of those); none is held across a call into another component.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "journal/journal.hpp"
#include "journal/owed_labels.hpp"
#include "models/station_health.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"
#include "station/health_cell.hpp"
#include "station/label_recovery.hpp"
#include "station/recorder.hpp"
#include "station/ui_context.hpp"

namespace pellion::journal {

struct JournalRecorderConfig {
    // The folder of journal.sqlite3, looked up at each attempt to open it.
    std::function<core::Result<std::filesystem::path>()> dir = state_dir;
    JournalOptions options{};
    // How often a journal that failed to open is tried again.
    std::chrono::steady_clock::duration retry_period = std::chrono::seconds(5);
    // How often a write that failed (a lock held elsewhere, a full disk) is tried again.
    std::chrono::steady_clock::duration write_retry_period = std::chrono::seconds(1);
    // Records kept while the journal fails; older ones are dropped beyond it.
    std::size_t backlog_limit = 10'000;
    // How long the close gives the writer to write what waits.
    std::chrono::milliseconds close_limit = std::chrono::milliseconds(1000);
    // A write commits its events; the tables History reads follow once no record has come for
    // `projection_delay`, or at once when `projection_batch` events wait for them.
    std::chrono::milliseconds projection_delay = std::chrono::milliseconds(100);
    std::int64_t projection_batch = 256;
};

class JournalRecorder final : public station::StationRecorder,
                              public station::LabelRecovery,
                              public std::enable_shared_from_this<JournalRecorder> {
  public:
    // `recover` asks for the missing copies of an earlier run's label request as a recovery of
    // it; it must not wait.
    JournalRecorder(std::function<void(const UnfinishedRequest&)> recover,
                    station::SharedStationHealth health = nullptr,
                    station::UiContextContainer ui_context = {}, JournalRecorderConfig config = {});
    // Ends the writer like `close` when it still runs.
    ~JournalRecorder() override;
    JournalRecorder(const JournalRecorder&) = delete;
    JournalRecorder& operator=(const JournalRecorder&) = delete;

    // Starts the writer thread, which opens the journal at once. When an earlier run left
    // labels owed, the notice waits for `ask_jobs`' answer: copies the print server took before
    // the restart go on record as accepted and are not offered again. Copies an earlier run
    // left waiting at the printer are handed to `follow_jobs` once the journal is open.
    void start(AskJobs ask_jobs = {}, FollowJobs follow_jobs = {});

    void board_scanned(const models::BoardScanRecord& r) override;
    void battery_scanned(const models::BatteryScanRecord& r) override;
    void invalid_scanned(const models::InvalidScanRecord& r) override;
    void pairing_finished(const models::PairingRecord& r) override;
    void label_requested(const models::LabelRequestRecord& r) override;
    void copy_finished(const models::CopyRecord& r) override;
    void copy_checked(const models::CopyCheckedRecord& r) override;
    void copy_waiting(const models::CopyWaitingRecord& r) override;
    void copy_ended(const models::CopyEndRecord& r) override;

    // The plant's database has every event of `journal_id` up to `upto`: put on record by the
    // writer, with the next records. Never waits.
    void events_shipped(std::string journal_id, std::int64_t upto);

    models::UnprintedLabels unprinted_labels() override;
    void print_unprinted_labels() override;
    void dismiss_unprinted_labels() override;

    // Gives the writer up to the close limit to write what waits, then ends it. What is still
    // unwritten then is named in one WARN line, and true is returned when the writer had to
    // be left behind (in a call that did not return). Later records are dropped.
    bool close();

    // Blocking: one attempt to write what waits (opening the journal first if it is not
    // open), to settle a clicked notice and to bring the tables up to date, on the calling
    // thread. For tests and the benchmark, which drive the recorder without its thread.
    void flush();
    // As `flush`, but the tables follow by the writer's rule (see projection_batch).
    void flush_events();
    // Whether the journal is open; from any thread.
    bool journal_open();
    // Records waiting to be written; from any thread.
    std::size_t waiting();

  private:
    void enqueue(Entry entry);
    // Wakes the writer for the notice's work (a click, the print server's answer).
    void wake_for_notice();
    void run();
    // One pass of the writer; with `writer_mutex_` held. False when it failed and should be
    // tried again later.
    bool pass(bool force_open);
    bool ensure_open(bool force);
    bool write_batch();
    // Brings the journal's tables up to its events; false when that failed.
    bool project();
    // A journal SQLite found damaged is closed and moved aside; the next pass opens a fresh one.
    void set_aside_if_damaged(const core::Error& error);
    // Keeps this run's label requests that still wait for copies, for a fresh journal.
    void remember_open(const std::vector<Entry>& batch);
    void failing(const core::Error& error);
    void trim_backlog();

    station::SharedStationHealth health_;
    JournalRecorderConfig config_;
    // The notice of labels earlier runs owe, and its answer.
    std::shared_ptr<OwedLabels> owed_;

    // The queue: held for a push or a swap, never across the disk.
    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Entry> pending_;
    // Records the writer has taken out and is writing now.
    std::size_t in_flight_ = 0;
    std::uint64_t dropped_ = 0;
    // The notice has work for the writer.
    bool owed_work_ = false;
    bool running_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool open_ = false;

    // Held by whoever writes (the thread, or `flush` without it).
    std::mutex writer_mutex_;
    std::unique_ptr<Journal> journal_;
    std::optional<std::chrono::steady_clock::time_point> next_open_;
    std::string last_failure_;
    // This run's label requests on record with copies still to come, and those copies: a
    // fresh journal after a damaged one gets them again, so that no copy is orphaned.
    struct OpenRequest {
        // The assembly's own labels: its pairing, so that they belong to it again.
        std::optional<models::PairingRecord> pairing;
        models::LabelRequestRecord request;
        std::vector<models::CopyRecord> copies;
        // What the print server said of copies whose answer was lost.
        std::vector<models::CopyCheckedRecord> checked;
        // Nothing more will come for it: every copy handed over, and each one whose answer was
        // lost checked (or a copy failed, and the printer dropped the rest).
        bool done() const;
    };
    std::optional<models::PairingRecord> last_pairing_;
    std::map<models::LabelKey, OpenRequest> open_requests_;
    bool ever_opened_ = false;
    std::thread thread_;
};

}  // namespace pellion::journal

#pragma once

// The station journal: every scan, pairing, label request and label copy on a durable record
// in one SQLite file. This is the synchronous part; every call blocks on the disk, so the
// station calls it off the runtime's worker threads (see journal_recorder.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "journal/journal_guard.hpp"
#include "journal/journal_paths.hpp"
#include "journal/journal_schema.hpp"
#include "models/station_record.hpp"

namespace SQLite {
class Database;
}

namespace pellion::journal::events {
class Statements;
}

namespace pellion::journal {

// The schema this program writes; older files are migrated forward at open.
inline constexpr int kSchemaVersion = schema::kVersion;
inline constexpr auto kRetention = std::chrono::days(400);
// The longest a retention batch may hold the write lock.
inline constexpr auto kRetentionBatchLimit = std::chrono::milliseconds(50);
inline constexpr auto kBusyTimeout = std::chrono::milliseconds(2000);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The plant's database has every event of journal `journal_id` up to `upto`: bookkeeping of
// the shipper's, not a fact of the station, so it is no event.
struct ShippedMark {
    std::string journal_id;
    std::int64_t upto = 0;
};

// What one write commits, in order, in one transaction.
using Entry =
    std::variant<models::BoardScanRecord, models::BatteryScanRecord, models::InvalidScanRecord,
                 models::PairingRecord, models::LabelRequestRecord, models::CopyRecord,
                 models::CopyCheckedRecord, models::CopyWaitingRecord, models::CopyEndRecord,
                 ShippedMark>;

// A label request of an earlier run with copies that were neither accepted nor failed.
struct UnfinishedRequest {
    models::RequestId id{};
    std::string product_serial;
    std::uint32_t missing = 0;
    bool operator==(const UnfinishedRequest&) const = default;
};

// A job the print server took for an owed copy before the restart, now on record.
struct AdoptedJob {
    models::RequestId request{};
    std::string product_serial;
    models::JobId job_id{};
    bool operator==(const AdoptedJob&) const = default;
};

struct JournalOptions {
    WallClock clock = [] { return std::chrono::system_clock::now(); };
    std::chrono::system_clock::duration retention = kRetention;
    std::chrono::milliseconds retention_batch_limit = kRetentionBatchLimit;
    // Whether open runs the quick check first. It reads the whole file (seconds for a year's
    // records), so the station opens without it and checks on a connection of its own after.
    bool check_at_open = true;
    // A plant record is set up: retention keeps every event the plant's database has not
    // acknowledged, however old.
    bool keep_unshipped = false;
    // A write commits its events, then brings the tables History reads up to date in a second
    // transaction (see project) once at least this many events wait for them.
    std::int64_t projection_batch = 1;
};

// What the start-up did, for the log and the benchmark.
struct OpenReport {
    bool created = false;
    int migrated_from = 0;  // 0: nothing to migrate
    std::optional<std::filesystem::path> corrupt_kept;
    std::uint64_t removed = 0;  // rows past retention
    std::uint64_t retention_batches = 0;
    std::chrono::steady_clock::duration longest_batch{};
};

class Journal {
  public:
    // Opens (or starts) `dir`/journal.sqlite3, making `dir` with mode 0700 when missing:
    // WAL, synchronous=FULL, foreign keys, a busy timeout. A file that fails the quick check
    // is renamed to journal.sqlite3.corrupt-<time> and a fresh one started; an older schema is
    // migrated in one transaction; a newer one is refused. Then removes what is past
    // retention and opens a new run: label requests of earlier runs are now unfinished.
    static core::Result<std::unique_ptr<Journal>> open(const std::filesystem::path& dir,
                                                       JournalOptions options = {});
    ~Journal();

    // The quick check of the file at `path` on a read-only connection of its own: empty when
    // it is sound, else what is wrong. Fails when the file cannot be read at all.
    static core::Result<std::string> check(const std::filesystem::path& path);
    // Moves the file at `path` (and its -wal and -shm) aside as <path>.corrupt-<time>; nothing
    // is deleted. Says so in one ERROR line, with `why` ("is damaged (…)").
    static core::Result<std::filesystem::path> set_aside(const std::filesystem::path& path,
                                                         std::chrono::system_clock::time_point now,
                                                         const std::string& why);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const OpenReport& open_report() const { return report_; }
    const std::filesystem::path& path() const { return path_; }
    // SQLite found the file damaged (at open or in a write): it is no use going on with it.
    bool corrupt() const { return corrupt_; }
    models::RunId run() const { return run_; }
    // The file's own id: made with the file, so a fresh journal after a damaged one has another.
    const std::string& journal_id() const { return journal_id_; }

    // Commits `entries` in one transaction; returns the id of each label request among them,
    // in order. A label request's key is adopted: its copies (in this write or a later one)
    // name it. Nothing is kept of a write that fails.
    core::Result<std::vector<models::RequestId>> write(std::span<const Entry> entries);

    // Label requests of earlier runs still owed copies, oldest first.
    core::Result<std::vector<UnfinishedRequest>> unfinished();
    // The job ids of copies of earlier runs' requests still waiting at the printer (accepted,
    // no end known yet), oldest first.
    core::Result<std::vector<models::JobId>> waiting_jobs();
    // Records, as accepted copies of the unfinished requests, the print server's jobs that
    // are on no copy yet: a job created after a request was asked for and before this run
    // began (`run_began`) is the oldest such request's copy that the kill left unrecorded.
    // Returns what it recorded.
    core::Result<std::vector<AdoptedJob>> adopt_taken_jobs(std::span<const models::TakenJob> jobs,
                                                           models::RecordTime run_began);
    // Records the dismissal of every unfinished request; returns them. (A recovery settles
    // its original when it is written: see LabelRequestRecord::recovers.)
    core::Result<std::vector<UnfinishedRequest>> dismiss_unfinished();

    // Brings the tables History, the export and the notice read up to the last event, in one
    // transaction that also moves their watermark (journal_info.projected_upto). `write`
    // commits events alone while it can; every read of the tables here brings them up to date
    // first, and an open replays what a kill left unapplied.
    core::Result<void> project();
    // Events committed and not yet applied to the tables.
    std::int64_t unprojected() const { return cursor_.last_seq - cursor_.projected; }

  private:
    struct CopyPlace {
        models::RequestId request{};
        std::uint32_t copy = 0;
        // The run that asked for it.
        models::RunId run{};
    };

    Journal(std::unique_ptr<SQLite::Database> db, std::filesystem::path path, JournalOptions o);
    core::Result<void> prepare();
    // Where the file's events and tables stand; moved by each transaction, and put back when
    // one fails.
    struct Cursor {
        std::int64_t last_seq = 0;
        // The tables are made from every event up to here.
        std::int64_t projected = 0;
        // The next assembly's and label request's ids: the tables may lag behind the events.
        std::int64_t next_assembly = 1;
        std::int64_t next_request = 1;
    };
    void load_cursor();
    // Appends an event of this run at `at` (ms since the epoch); the tables follow later.
    void record(std::int64_t at, const char* kind, nlohmann::json body);
    // As `record`, and brings the tables up to it (in the caller's transaction).
    void record_now(std::int64_t at, const char* kind, nlohmann::json body);
    // Applies the events after the watermark, in the caller's transaction.
    void catch_up();
    std::optional<CopyPlace> copy_place(
        models::LabelKey key, std::uint32_t copy, std::optional<models::JobId> job_id,
        const std::unordered_map<models::LabelKey, models::RequestId>& adopted);
    // Earlier runs' label requests that owe copies, oldest first.
    std::vector<UnfinishedRequest> owed_requests();
    // Runs `fn` on the journal's connection; its statements are done with afterwards.
    template <class Fn>
    auto guarded_write(const char* context, Fn fn) {
        const Cursor before = cursor_;
        auto result = guarded(context, std::move(fn), &corrupt_);
        if (!result) cursor_ = before;
        reset_statements();
        return result;
    }
    void reset_statements() noexcept;

    std::unique_ptr<SQLite::Database> db_;
    // Prepared once for db_, and gone before it.
    std::unique_ptr<events::Statements> st_;
    std::filesystem::path path_;
    JournalOptions options_;
    OpenReport report_;
    models::RunId run_{};
    std::string journal_id_;
    Cursor cursor_;
    // The latest assembly written, so that its label request finds it without a lookup.
    std::int64_t last_assembly_ = 0;
    std::string last_assembly_serial_;
    // This run's label request keys and the rows that hold them.
    std::unordered_map<models::LabelKey, models::RequestId> keys_;
    bool corrupt_ = false;
};

// Milliseconds since the epoch, as the journal stores times.
std::int64_t to_millis(std::chrono::system_clock::time_point t);

}  // namespace pellion::journal

#pragma once

// The journal's read side for the "History" tab: a read-only connection of its own (readers
// never hold up the station's writes in WAL mode), and a worker thread that runs the tab's
// queries off the window's thread, newest request first.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "journal/journal_paths.hpp"
#include "models/station_history.hpp"
#include "models/station_types.hpp"
#include "station/ui_context.hpp"

namespace SQLite {
class Database;
}

namespace pellion::journal {

// A filter this long or longer goes through the trigram index; a shorter one (which the index
// cannot take) is a plain scan that stops at the page's last row.
inline constexpr std::size_t kTrigramFilterLength = 3;

// Blocking queries on a read-only connection. One thread at a time; `interrupt` may come from
// any thread.
class HistoryReader {
  public:
    // Fails when there is no journal yet or it is of another schema version than this
    // program's (the station migrates it when it opens it).
    static core::Result<std::unique_ptr<HistoryReader>> open(const std::filesystem::path& dir);
    // Whether the journal file at its path is still the one this reader has open.
    bool reads_current_file() const;
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // The page and, when asked, the counts of `request`. Every value is bound, never spliced.
    core::Result<models::HistoryResult> run(const models::HistoryRequest& request);

    // The rows of `request` into `result`, with `total` or `more` and the unfiltered list's
    // `newest`.
    core::Result<void> page(const models::HistoryRequest& request, models::HistoryResult& result);
    core::Result<models::HistoryCounts> counts(models::TimeRange range);

    // Makes the running query fail soon with "interrupted"; harmless when none runs.
    void interrupt();

  private:
    HistoryReader(std::unique_ptr<SQLite::Database> db, std::filesystem::path path);
    core::Result<std::vector<models::HistoryRow>> rows_by_id(const std::vector<std::int64_t>& ids);

    std::unique_ptr<SQLite::Database> db_;
    std::filesystem::path path_;
    // The file this connection reads: a journal set aside is renamed under it, and the reader
    // then reads the fresh one.
    std::string journal_id_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The matches of the last trigram search, newest first: the next page of the same search
    // is a slice of it.
    std::string cached_filter_;
    std::vector<std::int64_t> cached_ids_;
};

struct HistoryServiceConfig {
    // The folder of journal.sqlite3.
    std::function<core::Result<std::filesystem::path>()> dir = state_dir;
    // The shifts' starts, minutes after local midnight; empty: not known, the day alone is
    // counted.
    std::vector<int> shift_starts = models::kDefaultShiftStarts;
};

// Runs the tab's requests on a thread of its own. A newer request replaces one still waiting
// and interrupts one running; only the newest result waits to be taken. Each result asks the
// window for a repaint.
class HistoryService final : public models::HistorySource {
  public:
    explicit HistoryService(station::UiContextContainer ui_context = {},
                            HistoryServiceConfig config = {});
    // Stops the thread, interrupting a query that runs.
    ~HistoryService() override;
    HistoryService(const HistoryService&) = delete;
    HistoryService& operator=(const HistoryService&) = delete;

    void request_history(models::HistoryRequest request) override;
    std::optional<models::HistoryResult> take_history() override;

    // Ends the thread; later requests are answered with an error. Waits for a running query
    // only until it notices the interrupt.
    void stop();

  private:
    void run();

    station::UiContextContainer ui_context_;
    HistoryServiceConfig config_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<models::HistoryRequest> waiting_;
    std::optional<models::HistoryResult> result_;
    bool stopping_ = false;
    // The connection of the running query, to interrupt it; guarded by `mutex_`.
    HistoryReader* running_ = nullptr;
    std::thread thread_;
};

}  // namespace pellion::journal

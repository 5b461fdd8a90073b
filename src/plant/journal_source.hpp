#pragma once

// One journal file as the shipper reads it: through a read-only SQLite connection of its own,
// which WAL lets read while the station writes. The current journal and every damaged one set
// aside beside it (journal.sqlite3.corrupt-*) are read the same way; a file keeps its own
// journal id.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace pellion::plant {

struct JournalEvent {
    std::int64_t seq = 0;
    std::int64_t at = 0;  // ms since the epoch, UTC
    std::string kind;
    std::string body;  // a JSON object
};

struct Backlog {
    std::int64_t count = 0;
    std::optional<std::int64_t> oldest_at;  // ms since the epoch
};

class JournalSource {
  public:
    // Opens `path` read-only. Fails when it is missing, unreadable or has no events yet (an
    // older schema).
    static core::Result<std::unique_ptr<JournalSource>> open(const std::filesystem::path& path);
    ~JournalSource();

    const std::filesystem::path& path() const { return path_; }
    const std::string& journal_id() const { return journal_id_; }
    // Whether the file at path() is still the one this connection reads (a journal set aside
    // is renamed and a new one made in its place).
    bool still_at_path() const;

    // The events with seq > `after`, oldest first: at most `max_events`, and no more body
    // bytes than `max_bytes` (one event always, however large).
    core::Result<std::vector<JournalEvent>> read_after(std::int64_t after, std::size_t max_events,
                                                       std::size_t max_bytes);
    core::Result<Backlog> backlog_after(std::int64_t after);
    // Every journal id's acknowledged seq as this file's plant_shipped holds it.
    core::Result<std::map<std::string, std::int64_t>> shipped();
    core::Result<std::int64_t> last_seq();

  private:
    struct Db;
    JournalSource(std::filesystem::path path, std::unique_ptr<Db> db, std::string journal_id,
                  std::uint64_t dev, std::uint64_t ino);
    std::filesystem::path path_;
    std::unique_ptr<Db> db_;
    std::string journal_id_;
    std::uint64_t dev_ = 0, ino_ = 0;
};

// The damaged journals set aside in `state_dir`, oldest name first.
std::vector<std::filesystem::path> set_aside_journals(const std::filesystem::path& state_dir);

}  // namespace pellion::plant

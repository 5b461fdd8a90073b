#include "plant/journal_source.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>

#include "models/journal_files.hpp"

namespace pellion::plant {

struct JournalSource::Db {
    explicit Db(const std::filesystem::path& path) : db(path.string(), SQLite::OPEN_READONLY) {
        // The station's writer holds the lock for a commit at most; a read waits that long.
        db.setBusyTimeout(2000);
    }
    SQLite::Database db;
};

JournalSource::JournalSource(std::filesystem::path path, std::unique_ptr<Db> db,
                             std::string journal_id, std::uint64_t dev, std::uint64_t ino)
    : path_(std::move(path)),
      db_(std::move(db)),
      journal_id_(std::move(journal_id)),
      dev_(dev),
      ino_(ino) {}
JournalSource::~JournalSource() = default;

core::Result<std::unique_ptr<JournalSource>> JournalSource::open(
    const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return core::fail("Journal " + path.string() + " not found");
    }
    auto opened = core::catching("Reading journal " + path.string(), [&] {
        auto db = std::make_unique<Db>(path);
        SQLite::Statement id(db->db, "SELECT journal_id FROM journal_info WHERE one = 1");
        if (!id.executeStep()) throw std::runtime_error("it has no journal id");
        std::string journal_id = id.getColumn(0).getString();
        // The events table must be there too.
        SQLite::Statement probe(db->db, "SELECT seq FROM events LIMIT 0");
        return std::unique_ptr<JournalSource>(new JournalSource(
            path, std::move(db), std::move(journal_id), static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino)));
    });
    return opened;
}

bool JournalSource::still_at_path() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
           static_cast<std::uint64_t>(st.st_ino) == ino_;
}

core::Result<std::vector<JournalEvent>> JournalSource::read_after(std::int64_t after,
                                                                  std::size_t max_events,
                                                                  std::size_t max_bytes) {
    return core::catching("Reading events of " + path_.string(), [&] {
        SQLite::Statement q(db_->db,
                            "SELECT seq, at, kind, body FROM events WHERE seq > ? ORDER BY seq "
                            "LIMIT ?");
        q.bind(1, static_cast<std::int64_t>(after));
        q.bind(2, static_cast<std::int64_t>(max_events));
        std::vector<JournalEvent> out;
        std::size_t bytes = 0;
        while (true) {
            try {
                if (!q.executeStep()) break;
            } catch (const SQLite::Exception&) {
                // A damaged page: the events before it are shipped, the next read fails.
                if (out.empty()) throw;
                break;
            }
            JournalEvent e{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(),
                           q.getColumn(2).getString(), q.getColumn(3).getString()};
            const std::size_t size = e.body.size() + e.kind.size() + 16;
            if (!out.empty() && bytes + size > max_bytes) break;
            bytes += size;
            out.push_back(std::move(e));
        }
        return out;
    });
}

core::Result<Backlog> JournalSource::backlog_after(std::int64_t after) {
    return core::catching("Reading events of " + path_.string(), [&] {
        SQLite::Statement q(db_->db, "SELECT count(*), min(at) FROM events WHERE seq > ?");
        q.bind(1, static_cast<std::int64_t>(after));
        Backlog b;
        if (q.executeStep()) {
            b.count = q.getColumn(0).getInt64();
            if (!q.getColumn(1).isNull()) b.oldest_at = q.getColumn(1).getInt64();
        }
        return b;
    });
}

core::Result<std::map<std::string, std::int64_t>> JournalSource::shipped() {
    return core::catching("Reading plant_shipped of " + path_.string(), [&] {
        std::map<std::string, std::int64_t> out;
        SQLite::Statement q(db_->db, "SELECT journal_id, upto FROM plant_shipped");
        while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
        return out;
    });
}

core::Result<std::int64_t> JournalSource::last_seq() {
    return core::catching("Reading events of " + path_.string(), [&] {
        SQLite::Statement q(db_->db, "SELECT coalesce(max(seq), 0) FROM events");
        q.executeStep();
        return static_cast<std::int64_t>(q.getColumn(0).getInt64());
    });
}

std::vector<std::filesystem::path> set_aside_journals(const std::filesystem::path& state_dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(state_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!models::is_set_aside_journal(name)) continue;
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace pellion::plant

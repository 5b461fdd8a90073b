#pragma once

// The journal's files in the station's state folder: the one the station writes, and the damaged
// ones it set aside. The journal names them and the plant record finds them, each without the
// other's code, so the names are kept here once.

#include <filesystem>
#include <string>
#include <string_view>

namespace pellion::models {

inline constexpr const char* kJournalFileName = "journal.sqlite3";

// A damaged journal is kept as <journal>.corrupt-<stamp>, its -wal and -shm beside it.
inline std::filesystem::path set_aside_path(const std::filesystem::path& journal,
                                            std::string_view stamp) {
    return journal.string() + ".corrupt-" + std::string(stamp);
}

// Whether `file_name` is a set-aside journal itself, not one of the files that travel with it.
inline bool is_set_aside_journal(std::string_view file_name) {
    const std::string prefix = std::string(kJournalFileName) + ".corrupt-";
    if (!file_name.starts_with(prefix) || file_name.size() == prefix.size()) return false;
    for (std::string_view side : {"-wal", "-shm", "-journal"}) {
        if (file_name.ends_with(side)) return false;
    }
    return true;
}

}  // namespace pellion::models

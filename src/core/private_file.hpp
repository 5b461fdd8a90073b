#pragma once

// The operator's private folders and files (the state folder, the log, the journal, the lock,
// settings) and files replaced whole by rename. Nothing here follows a symbolic link in the last
// component or writes into a folder or file of another account.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace pellion::core {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// A folder of this account that others may not enter.
struct PrivateDir {
    std::filesystem::path path;
    // The mode it had, when it was wider than 0700 and has been narrowed.
    std::optional<mode_t> narrowed_from;
};

// Creates `dir` and any missing parents, each new level 0700, whatever the umask. An existing
// `dir` must be a real folder (not a link) of this account; a wider mode is narrowed to 0700.
// Another account's folder or a link is refused, never entered.
Result<PrivateDir> create_private_dir(const std::filesystem::path& dir);

// The INFO line for a folder that was narrowed; nothing when it was not.
std::optional<std::string> narrowed_message(const PrivateDir& dir);

// Opens the file at `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, and O_CREAT, O_APPEND,
// O_TRUNC as needed), created 0600 whatever the umask. Never through a link, never a FIFO or
// device (opened without waiting, then checked), never another account's file; an existing
// file of this account with a wider mode is narrowed to 0600.
Result<UniqueFd> open_private_file(const std::filesystem::path& path, int flags);

// As `open_private_file`, for a file others make there (SQLite's -wal and -shm): passes when it
// is missing.
Result<void> check_private_file(const std::filesystem::path& path);

struct ReplaceOptions {
    mode_t mode = kPrivateFileMode;
    // Applies the process umask to `mode`, as a plain create does.
    bool less_umask = false;
    // Set to the errno of creating the temporary file when that failed (0 otherwise): tells a
    // folder that cannot be written at all from a passing fault.
    int* create_errno = nullptr;
};

// Replaces the file `target` whole with `bytes`: written under a fresh unique name in the same
// folder (made with O_CREAT|O_EXCL|O_NOFOLLOW, as mkstemp makes one, so nothing planted there
// is opened), then renamed over `target`. Readers see the old file or the new, never a part;
// on a failure `target` is untouched and the temporary file removed.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          ReplaceOptions options = {});

// The temporary name `replace_file` used for `target` when it left one: `<name>.tmp-` and 16
// hexadecimal digits.
bool is_temporary_of(const std::filesystem::path& target, std::string_view entry_name);

// Removes this account's plain files left under `target`'s temporary names (a write cut short
// by a crash). Another account's file or a link of that name is left alone. Returns how many
// were removed.
int remove_leftover_temporaries(const std::filesystem::path& target);

}  // namespace pellion::core

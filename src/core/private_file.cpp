#include "core/private_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

namespace pellion::core {
namespace fs = std::filesystem;
namespace {

Error is_a_link(const fs::path& path) {
    return Error(fmt::format("'{}' is a symbolic link, which is not followed", path.native()));
}

Error not_own(const fs::path& path) {
    return Error(fmt::format("'{}' belongs to another account", path.native()));
}

// Checks an opened folder or file: its kind and its owner; narrows its mode to `mode`.
// Returns the mode it had.
Result<mode_t> own_and_private(int fd, const fs::path& path, bool folder, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno(errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return fail(
            fmt::format("'{}' is not a {}", path.native(), folder ? "folder" : "plain file"));
    // Kind and owner are settled before the mode is touched, so another account's file is left as
    // it was.
    if (st.st_uid != ::geteuid()) return std::unexpected(not_own(path));
    const mode_t had = st.st_mode & 07777;
    // Any difference is corrected, not just excess bits: 0644 loses its read bits for others, and
    // 0400 gains owner write. The old mode is returned so the caller can tell what changed.
    if (had != mode && ::fchmod(fd, mode) != 0)
        return fail(fmt::format("Narrowing the mode of '{}'", path.native()),
                    Error::from_errno(errno));
    return had;
}

// Why `path` could not be opened, where it can be told: it is a link, or another account's.
std::optional<Error> refusal(const fs::path& path) {
    struct stat st {};
    // lstat examines a link itself rather than its destination. Without an answer here, the caller
    // falls back on the errno of its open.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return is_a_link(path);
    if (st.st_uid != ::geteuid()) return not_own(path);
    return std::nullopt;
}

}  // namespace

Result<PrivateDir> create_private_dir(const fs::path& dir) {
    auto failed = [&](Error cause) {
        return fail(fmt::format("Making the private folder '{}'", dir.native()), std::move(cause));
    };
    fs::path level;
    // Builds the path level by level: "/a/b" tries "/", "/a", then "/a/b".
    for (const auto& part : dir) {
        level /= part;
        if (::mkdir(level.c_str(), kPrivateDirMode) == 0) {
            // The umask may have taken bits the owner needs.
            ::chmod(level.c_str(), kPrivateDirMode);
            continue;
        }
        // EEXIST does not say what exists. A plain file in the middle makes the next mkdir fail,
        // and the last level is checked once opened.
        if (errno == EEXIST) continue;
        return failed(
            Error(fmt::format("Creating folder '{}'", level.native()), Error::from_errno(errno)));
    }
    // Opened without following a link, then checked: what is checked is what is used.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        // Asked before looking at ENOTDIR, because O_DIRECTORY with O_NOFOLLOW can give that error
        // for a link too, which would then be described as merely not a folder.
        if (auto why = refusal(dir)) return failed(std::move(*why));
        if (err == ENOTDIR) return failed(Error(fmt::format("'{}' is not a folder", dir.native())));
        return failed(Error::from_errno(err));
    }
    auto had = own_and_private(fd.get(), dir, true, kPrivateDirMode);
    if (!had) return failed(std::move(had.error()));
    PrivateDir made{dir, std::nullopt};
    // Only bits for group and others count as narrowing: 0755 leaves 055 and is recorded, while
    // 0500 is set to 0700 without mention.
    if ((*had & 077) != 0) made.narrowed_from = *had;
    return made;
}

std::optional<std::string> narrowed_message(const PrivateDir& dir) {
    if (!dir.narrowed_from) return std::nullopt;
    return fmt::format("Folder {} was open to other accounts (mode {:04o}); narrowed to {:04o}",
                       dir.path.string(), *dir.narrowed_from, kPrivateDirMode);
}

Result<UniqueFd> open_private_file(const fs::path& path, int flags) {
    auto failed = [&](Error cause) {
        return fail(fmt::format("Opening '{}'", path.native()), std::move(cause));
    };
    // Without waiting: a FIFO planted under the name must not hold the station up.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       kPrivateFileMode));
    if (!fd) {
        // Said as what it is: a link, or another account's file this one may not open.
        const int err = errno;
        if (auto why = refusal(path)) return failed(std::move(*why));
        return failed(Error::from_errno(err));
    }
    if (auto own = own_and_private(fd.get(), path, false, kPrivateFileMode); !own)
        return failed(std::move(own.error()));
    if ((flags & O_NONBLOCK) == 0) {
        // F_SETFL replaces the whole set of status flags, so the current ones are read first;
        // otherwise O_APPEND would be lost. O_NONBLOCK was wanted for the open alone and stays
        // only if the caller passed it.
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return failed(Error::from_errno(errno));
    }
    return fd;
}

Result<void> check_private_file(const fs::path& path) {
    struct stat st {};
    // With lstat a dangling link counts as present, so it goes on to the open and is refused
    // there. Errors other than ENOENT also go on, to be reported by the open.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    auto fd = open_private_file(path, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return {};
}

Result<void> replace_file(const fs::path& target, std::string_view bytes, ReplaceOptions options) {
    // Cleared up front, so a failure after the temporary was created leaves 0 for the caller.
    if (options.create_errno) *options.create_errno = 0;
    const std::string context = fmt::format("Replacing '{}'", target.native());
    // A fresh name nobody can guess; O_EXCL (which also refuses a link of that name) makes sure
    // it is a new file of this process's own.
    std::random_device random;
    UniqueFd fd;
    fs::path temporary;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        // Restarted from the target each time, or suffixes would pile up. Only a name already
        // taken leads to another attempt; other errors end the loop with errno still describing
        // them.
        temporary = target;
        temporary += fmt::format(".tmp-{:08x}{:08x}", random(), random());
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        options.mode));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        const int err = errno;
        if (options.create_errno) *options.create_errno = err;
        return fail(context, Error(fmt::format("Creating '{}'", temporary.native()),
                                   Error::from_errno(err)));
    }
    auto discard = [&](const char* what) {
        // Closing and unlinking may overwrite errno, so the cause is kept first.
        const int err = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        return fail(context, Error(fmt::format("{} '{}'", what, temporary.native()),
                                   Error::from_errno(err)));
    };
    // The open has already applied the umask: mode 0644 under umask 077 creates 0600. The fchmod
    // restores 0644, and less_umask skips it to keep 0600.
    if (!options.less_umask && ::fchmod(fd.get(), options.mode) != 0)
        return discard("Setting the mode of");
    if (write_all(fd.get(), bytes.data(), bytes.size()) != bytes.size()) return discard("Writing");
    // Closed explicitly because some file systems report a failed write only at this point. The
    // descriptor is released first, so discard does not close it a second time.
    if (::close(fd.release()) != 0) return discard("Closing");
    if (::rename(temporary.c_str(), target.c_str()) != 0) return discard("Renaming");
    return {};
}

bool is_temporary_of(const fs::path& target, std::string_view entry_name) {
    const std::string prefix = target.filename().string() + ".tmp-";
    // The exact length leaves 16 characters for the loop: for "settings.json" the prefix has 18,
    // so the name must have 34. Upper-case digits are rejected because replace_file writes lower
    // case.
    if (entry_name.size() != prefix.size() + 16 || !entry_name.starts_with(prefix)) return false;
    for (char c : entry_name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Must not run while a replace_file for the same target is under way: its live temporary matches
// as well, and removing it would make the rename fail.
int remove_leftover_temporaries(const fs::path& target) {
    // A bare file name has an empty parent path, which opendir would not accept.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return 0;
    int removed = 0;
    const int dir_fd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_of(target, entry->d_name)) continue;
        struct stat st {};
        // Looked up relative to the open folder, so the check and the unlink stay in the folder
        // being listed even if its path is changed meanwhile.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace pellion::core

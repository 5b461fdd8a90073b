// The operator's private folders and files: what the station makes of each starting state of its
// state folder (run as an ordinary account, since ownership is the point), the files it makes
// there, and files replaced whole beside whatever others planted in a shared folder.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/private_file.hpp"
#include "core/station_lock.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
namespace fs = std::filesystem;
using pellion::testing::read_file;
using pellion::testing::TempDir;
using pellion::testing::write_file;

namespace {

// Accounts made up for the test: the kernel needs no user database to own files by them.
constexpr uid_t kOperator = 47110;
constexpr uid_t kOther = 47111;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string octal(mode_t mode) {
    return fmt::format("{:04o}", mode);
}

void own(const fs::path& p, uid_t uid) {
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p << ": " << std::strerror(errno);
}

// Runs `body` in a child process as the account `uid` with umask 022, as a desktop session
// has it; returns what `body` returned.
std::string as_account(uid_t uid, const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            out = "could not become the account";
        } else {
            ::umask(022);
            out = body();
        }
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return out;
}

// The innermost reason of a failure.
std::string reason(const core::Error& e) {
    return e.chain().back();
}

class AsOperator : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two ordinary accounts";
        base_ = dir_.path() / "home";
        fs::create_directory(base_);
        own(base_, kOperator);
        fs::permissions(dir_.path(), fs::perms(0755));
    }
    // A folder or file of the operator's (or of `uid`) at `p` with `mode`.
    void folder(const fs::path& p, mode_t mode, uid_t uid = kOperator) {
        fs::create_directory(p);
        ::chmod(p.c_str(), mode);
        own(p, uid);
    }
    void file(const fs::path& p, mode_t mode, uid_t uid = kOperator, std::string text = "kept") {
        write_file(p, text);
        ::chmod(p.c_str(), mode);
        own(p, uid);
    }
    void link(const fs::path& p, const fs::path& to) {
        fs::create_symlink(to, p);
        own(p, kOperator);
    }

    TempDir dir_;
    fs::path base_;
};

}  // namespace

// The state folder as the station may find it, and what it makes of it: made or narrowed to
// 0700 with its journal and lock 0600, or refused without touching anything.
TEST_F(AsOperator, StartingStatesOfTheStateFolder) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& state)> prepare;
        std::string outcome;  // "{state}" stands for the folder's path
    };
    const fs::path elsewhere = base_ / "elsewhere";
    const std::vector<Case> cases = {
        {"missing, with a missing parent", [](const fs::path&) {},
         "made 0700; journal 0600; lock 0600"},
        {"0755 of the operator's", [&](const fs::path& s) { folder(s, 0755); },
         "made 0700, narrowed from 0755; journal 0600; lock 0600"},
        {"0700 of the operator's", [&](const fs::path& s) { folder(s, 0700); },
         "made 0700; journal 0600; lock 0600"},
        {"another account's", [&](const fs::path& s) { folder(s, 0755, kOther); },
         "refused: '{state}' belongs to another account"},
        {"another account's, closed to others", [&](const fs::path& s) { folder(s, 0700, kOther); },
         "refused: '{state}' belongs to another account"},
        {"a link to a folder elsewhere", [&](const fs::path& s) { link(s, elsewhere); },
         "refused: '{state}' is a symbolic link, which is not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base_ / "state");
        fs::remove_all(base_ / "parent");
        fs::remove_all(elsewhere);
        folder(elsewhere, 0755);
        const fs::path state =
            c.name.starts_with("missing") ? base_ / "parent" / "state" : base_ / "state";
        c.prepare(state);
        const mode_t before = mode_of(state);
        const std::string outcome = as_account(kOperator, [&]() -> std::string {
            auto made = core::create_private_dir(state);
            if (!made) return "refused: " + reason(made.error());
            std::string out = "made " + octal(mode_of(state));
            if (made->narrowed_from) out += ", narrowed from " + octal(*made->narrowed_from);
            auto journal = core::open_private_file(state / "journal.sqlite3", O_RDWR | O_CREAT);
            auto lock = core::take_station_lock(state / core::kStationLockName);
            if (!journal || !lock) return out + "; files refused";
            return out + "; journal " + octal(mode_of(state / "journal.sqlite3")) + "; lock " +
                   octal(mode_of(state / core::kStationLockName));
        });
        std::string expected = c.outcome;
        if (auto at = expected.find("{state}"); at != std::string::npos)
            expected.replace(at, 7, state.string());
        EXPECT_EQ(outcome, expected);
        if (c.name.starts_with("missing")) {
            EXPECT_EQ(mode_of(base_ / "parent"), 0700u);
        }
        // Refused: nothing made, nothing narrowed, nothing followed.
        if (outcome.starts_with("refused")) {
            EXPECT_EQ(mode_of(elsewhere), 0755u);
            EXPECT_TRUE(fs::is_empty(elsewhere));
            if (!fs::is_symlink(state)) {
                EXPECT_EQ(mode_of(state), before);
                EXPECT_TRUE(fs::is_empty(state));
            }
        }
    }
    EXPECT_EQ(core::narrowed_message({"/home/op/.local/state/pellion", 0755}),
              "Folder /home/op/.local/state/pellion was open to other accounts (mode 0755); "
              "narrowed to 0700");
    EXPECT_EQ(core::narrowed_message({"/x", std::nullopt}), std::nullopt);
}

// A file the station makes in its folder, as it may find its name there.
TEST_F(AsOperator, PrivateFilesAreTheOperatorsOwnPlainFiles) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& file)> prepare;
        std::string outcome;
    };
    const fs::path state = base_ / "state";
    const fs::path victim = base_ / "victim";
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, "0600, holds ''"},
        {"the operator's, 0644", [&](const fs::path& f) { file(f, 0644); }, "0600, holds 'kept'"},
        {"another account's", [&](const fs::path& f) { file(f, 0600, kOther); },
         "refused: '{file}' belongs to another account"},
        {"another account's, writable by all", [&](const fs::path& f) { file(f, 0666, kOther); },
         "refused: '{file}' belongs to another account"},
        {"a link to the operator's file", [&](const fs::path& f) { link(f, victim); },
         "refused: '{file}' is a symbolic link, which is not followed"},
        {"a dangling link", [&](const fs::path& f) { link(f, base_ / "nowhere"); },
         "refused: '{file}' is a symbolic link, which is not followed"},
        {"a FIFO",
         [&](const fs::path& f) {
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
             own(f, kOperator);
         },
         "refused: '{file}' is not a plain file"},
        {"a folder", [&](const fs::path& f) { folder(f, 0700); }, "refused: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        fs::remove_all(base_ / "nowhere");
        folder(state, 0700);
        file(victim, 0644, kOperator, "the operator's own");
        const fs::path path = state / "sound";
        c.prepare(path);
        const std::string outcome = as_account(kOperator, [&]() -> std::string {
            auto fd = core::open_private_file(path, O_RDWR | O_CREAT | O_APPEND);
            if (!fd) return "refused: " + reason(fd.error());
            return octal(mode_of(path)) + ", holds '" + read_file(path) + "'";
        });
        std::string expected = c.outcome;
        if (auto at = expected.find("{file}"); at != std::string::npos)
            expected.replace(at, 6, path.string());
        EXPECT_EQ(outcome, expected);
        EXPECT_EQ(read_file(victim), "the operator's own");
        EXPECT_EQ(mode_of(victim), 0644u);
    }
    // Missing and not to be made: a side file (SQLite's -wal) passes; a planted one does not.
    EXPECT_EQ(as_account(kOperator,
                         [&]() -> std::string {
                             auto checked = core::check_private_file(state / "journal.sqlite3-wal");
                             return checked ? "passes" : reason(checked.error());
                         }),
              "passes");
}

// A file replaced whole in a folder others may write (the node exporter's): whatever is planted
// there, under the old fixed name or any other, is never opened, and the file is published.
TEST(ReplaceFile, PublishesBesidePlantedNamesWithoutWritingThroughThem) {
    TempDir dir;
    const fs::path target = dir / "pellion.prom";
    const fs::path victim = dir / "victim";
    write_file(victim, "the operator's own");
    fs::create_symlink(victim, dir / "pellion.prom.tmp");
    // A FIFO would hold up a writer that opened it.
    ASSERT_EQ(::mkfifo((dir / "pellion.prom.tmp-0").c_str(), 0666), 0);

    const mode_t old_mask = ::umask(077);
    auto replaced = core::replace_file(target, "pellion_up 1\n", {.mode = 0644});
    ::umask(old_mask);
    ASSERT_TRUE(replaced) << replaced.error().full();
    EXPECT_EQ(read_file(target), "pellion_up 1\n");
    EXPECT_EQ(mode_of(target), 0644u) << "the exact mode, whatever the umask";
    EXPECT_EQ(read_file(victim), "the operator's own");
    EXPECT_TRUE(fs::is_symlink(dir / "pellion.prom.tmp"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pellion.prom", "pellion.prom.tmp",
                                               "pellion.prom.tmp-0", "victim"}))
        << "no temporary file left";

    // A link planted as the target itself is replaced as a name, its target untouched.
    fs::remove(target);
    fs::create_symlink(victim, target);
    ASSERT_TRUE(core::replace_file(target, "pellion_up 0\n", {.mode = 0644}));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "pellion_up 0\n");
    EXPECT_EQ(read_file(victim), "the operator's own");

    // With the umask, as a plain create.
    const mode_t mask = ::umask(027);
    ASSERT_TRUE(core::replace_file(dir / "label.pdf", "%PDF", {.mode = 0666, .less_umask = true}));
    ::umask(mask);
    EXPECT_EQ(mode_of(dir / "label.pdf"), 0640u);
}

TEST(ReplaceFile, AMissingFolderFailsAtCreationAndLeavesNothing) {
    TempDir dir;
    int create_errno = -1;
    auto replaced =
        core::replace_file(dir / "gone" / "pellion.prom", "x", {.create_errno = &create_errno});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(create_errno, ENOENT);
    EXPECT_EQ(reason(replaced.error()), "No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// What a crash left under the temporary names goes at start; nothing else does.
TEST_F(AsOperator, LeftoverTemporariesOfTheOperatorAloneAreRemoved) {
    const fs::path shared = base_ / "shared";
    folder(shared, 01777, kOther);
    const fs::path target = shared / "pellion.prom";
    file(shared / "pellion.prom.tmp-0123456789abcdef", 0644);
    file(shared / "pellion.prom.tmp-fedcba9876543210", 0644);
    file(shared / "pellion.prom.tmp-00000000000000aa", 0644, kOther);  // another account's
    link(shared / "pellion.prom.tmp-00000000000000bb", base_ / "victim");
    file(shared / "pellion.prom.tmp-short", 0644);
    file(shared / "pellion.prom.tmp", 0644);
    file(shared / "other.prom.tmp-0123456789abcdef", 0644);
    EXPECT_EQ(as_account(kOperator,
                         [&] { return std::to_string(core::remove_leftover_temporaries(target)); }),
              "2");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(shared)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "other.prom.tmp-0123456789abcdef", "pellion.prom.tmp",
                         "pellion.prom.tmp-00000000000000aa", "pellion.prom.tmp-00000000000000bb",
                         "pellion.prom.tmp-short"}));
    EXPECT_TRUE(core::is_temporary_of(target, "pellion.prom.tmp-0123456789abcdef"));
    EXPECT_FALSE(core::is_temporary_of(target, "pellion.prom.tmp-0123456789ABCDEF"));
}

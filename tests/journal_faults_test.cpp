// A journal that cannot be written leaves the station working: the recorder never holds up its
// callers, says "Journal failing" on the health line, logs once per change, keeps what waits
// and writes it in order without a restart once writing works again. Real files on small tmpfs
// mounts.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "journal/journal_recorder.hpp"
#include "station/health_cell.hpp"
#include "station/ui_context.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::journal;
using namespace pellion::testing;
using namespace std::chrono_literals;

namespace {

// A tmpfs of `size` bytes over `dir`, unmounted at the end.
class Tmpfs {
  public:
    // Mounting needs privileges, so a failure is kept in mounted_ instead of thrown, and the tests
    // that use this class skip when mounted() is false. Declare it after the TempDir it covers:
    // locals are destroyed in reverse order, so the mount goes before the folder does.
    Tmpfs(const std::filesystem::path& dir, std::size_t size, bool read_only = false) : dir_(dir) {
        const std::string options = fmt::format("size={},mode=0700", size);
        mounted_ =
            ::mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
    }
    ~Tmpfs() {
        // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open,
        // where a plain unmount would fail as busy.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // MS_REMOUNT changes the flags of the existing mount and leaves its files in place, so a test
    // can allow writing under a recorder that is already running.
    bool remount(bool read_only) {
        const std::string options = "mode=0700";
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (read_only ? MS_RDONLY : 0),
                       options.c_str()) == 0;
    }

  private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

struct Recorder {
    explicit Recorder(const std::filesystem::path& dir)
        : health(std::make_shared<station::StationHealthCell>()),
          recorder(std::make_shared<JournalRecorder>(
              [](const UnfinishedRequest&) {}, health, station::UiContextContainer{},
              JournalRecorderConfig{
                  .dir = [dir]() -> core::Result<std::filesystem::path> { return dir; },
                  .retry_period = 0s})) {}
    models::PeerState state() const { return health->get().journal.state; }
    // Asks for labels and tries to write what waits: whether all of it is on record now.
    bool request(const std::string& serial) {
        recorder->label_requested({.time = std::chrono::system_clock::now(),
                                   .key = models::LabelKey{++last_key.value},
                                   .product_serial = serial,
                                   .copies = 2});
        recorder->flush();
        return recorder->waiting() == 0;
    }
    models::LabelKey last_key{};

    station::SharedStationHealth health;
    std::shared_ptr<JournalRecorder> recorder;
};

// Reads through a second, read-only connection, so it sees only what the recorder has committed,
// not what still waits in memory.
int count(const std::filesystem::path& dir, const char* sql) {
    SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt();
}

TEST(JournalFaults, AReadOnlyStateFolderFailsUntilItIsWritable) {
    TempDir root;
    Tmpfs fs(root.path(), 1 << 20, true);
    if (!fs.mounted()) GTEST_SKIP() << "needs to mount a tmpfs (root)";
    LogCapture logs;
    Recorder r(root.path());
    EXPECT_FALSE(r.request("R07A000000001"));
    EXPECT_FALSE(r.request("R07A000000002"));
    EXPECT_EQ(r.state(), models::PeerState::Failing);
    EXPECT_FALSE(r.health->get().journal.error.empty());
    EXPECT_EQ(logs->count_containing("Journal failing"), 1u) << "once per change of state";

    ASSERT_TRUE(fs.remount(false));
    EXPECT_TRUE(r.request("R07A000000003"));
    EXPECT_EQ(r.state(), models::PeerState::Ready);
    // The requests that waited are on record in their order.
    EXPECT_EQ(count(root.path(), "SELECT COUNT(*) FROM label_requests"), 3);
    EXPECT_EQ(count(root.path(),
                    "SELECT COUNT(*) FROM label_requests WHERE product_serial = 'R07A000000001' "
                    "AND id = 1"),
              1);
}

TEST(JournalFaults, AFullDiskFailsAndTheJournalResumesWhenSpaceIsFreed) {
    TempDir root;
    Tmpfs fs(root.path(), 512 * 1024);
    if (!fs.mounted()) GTEST_SKIP() << "needs to mount a tmpfs (root)";
    LogCapture logs;
    Recorder r(root.path());
    ASSERT_TRUE(r.request("R07A000000001"));
    ASSERT_EQ(r.state(), models::PeerState::Ready);

    // Fill what is left.
    const auto filler = root.path() / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), block.size())) {
        }
    }
    // Records grow the log until the disk says no.
    bool written = true;
    int asked = 1;
    for (int i = 0; i < 500 && written; ++i, ++asked) {
        r.recorder->board_scanned({.time = std::chrono::system_clock::now(),
                                   .board = fmt::format("12A34B{:05}", i),
                                   .error = std::string(512, 'e')});
        written = r.request(fmt::format("R07A{:09}", i));
    }
    ASSERT_FALSE(written) << "the disk never filled";
    EXPECT_EQ(r.state(), models::PeerState::Failing);
    EXPECT_NE(r.health->get().journal.error.find("full"), std::string::npos)
        << r.health->get().journal.error;

    // A scan while the disk is full waits in memory.
    r.recorder->board_scanned({.time = std::chrono::system_clock::now(),
                               .board = "99Z99Z99999",
                               .product_serial = "R07A999999999"});
    r.recorder->flush();
    EXPECT_EQ(r.state(), models::PeerState::Failing);

    std::filesystem::remove(filler);
    r.recorder->flush();
    EXPECT_EQ(r.state(), models::PeerState::Ready);
    EXPECT_TRUE(r.request("R07A000000777"));
    EXPECT_EQ(count(root.path(), "SELECT COUNT(*) FROM scans WHERE serial = '99Z99Z99999'"), 1);
    // Nothing asked for while the disk was full is missing.
    EXPECT_EQ(count(root.path(), "SELECT COUNT(*) FROM label_requests"), asked + 1);
    EXPECT_EQ(logs->count_containing("Journal failing"), 1u);
}

TEST(JournalFaults, ANewerSchemaLeavesTheStationWorkingWithoutAJournal) {
    TempDir dir;
    {
        SQLite::Database db(dir / kJournalFileName, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA user_version = 7");
    }
    LogCapture logs;
    Recorder r(dir.path());
    EXPECT_FALSE(r.request("R07A000000001"));
    EXPECT_EQ(r.state(), models::PeerState::Failing);
    EXPECT_NE(r.health->get().journal.error.find("newer than this program's"), std::string::npos);
    EXPECT_EQ(logs->count_containing("schema version 7 is newer"), 1u) << "once";
}

// The journal's folder and files are the operator's alone: another account's folder, or a link
// in the journal's place, is refused with the reason on the health line and never written.
TEST(JournalFaults, AForeignFolderOrAPlantedLinkIsRefusedAndNeverWritten) {
    TempDir dir;
    const std::filesystem::path victim = dir / "victim";
    { std::ofstream(victim) << "the operator's own"; }
    struct Case {
        std::string name;
        std::filesystem::path state;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"a link as the journal", dir / "linked", "is a symbolic link, which is not followed"},
        {"a link as its -wal", dir / "linked-wal", "is a symbolic link, which is not followed"},
        {"a link as the folder", dir / "folder-link", "is a symbolic link, which is not followed"},
    };
    std::filesystem::create_directory(dir / "linked");
    std::filesystem::create_symlink(victim, dir / "linked" / kJournalFileName);
    std::filesystem::create_directory(dir / "linked-wal");
    std::filesystem::create_symlink(victim,
                                    (dir / "linked-wal" / kJournalFileName).string() + "-wal");
    std::filesystem::create_directory_symlink(dir / "linked", dir / "folder-link");
    // Giving a folder away takes root.
    std::filesystem::create_directory(dir / "theirs");
    if (::chown((dir / "theirs").c_str(), ::geteuid() + 1, ::getegid()) == 0)
        cases.push_back({"another account's folder", dir / "theirs", "belongs to another account"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Recorder r(c.state);
        EXPECT_FALSE(r.request("R07A000000001"));
        EXPECT_EQ(r.state(), models::PeerState::Failing);
        EXPECT_NE(r.health->get().journal.error.find(c.reason), std::string::npos)
            << r.health->get().journal.error;
        EXPECT_EQ(logs->count_containing("Journal failing"), 1u);
    }
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the operator's own");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "theirs"));
}

// Whatever the umask, the journal and SQLite's -wal and -shm beside it are 0600, in a 0700
// folder; a journal of an earlier run that others could read is narrowed.
TEST(JournalFiles, PrivateWhateverTheUmask) {
    TempDir dir;
    const auto mode = [](const std::filesystem::path& p) {
        return std::filesystem::status(p).permissions();
    };
    const mode_t old_mask = ::umask(0);
    {
        auto journal = Journal::open(dir / "state");
        ASSERT_TRUE(journal) << journal.error().full();
        const Entry entry[] = {models::LabelRequestRecord{.time = std::chrono::system_clock::now(),
                                                          .product_serial = "R07A000000001",
                                                          .copies = 2}};
        ASSERT_TRUE((*journal)->write(entry));
        EXPECT_EQ(mode(dir / "state"), std::filesystem::perms(0700));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const auto file = (dir / "state" / kJournalFileName).string() + suffix;
            ASSERT_TRUE(std::filesystem::exists(file)) << file;
            EXPECT_EQ(mode(file), std::filesystem::perms(0600)) << file;
        }
    }
    std::filesystem::permissions(dir / "state", std::filesystem::perms(0755));
    std::filesystem::permissions(dir / "state" / kJournalFileName, std::filesystem::perms(0644));
    LogCapture logs;
    ASSERT_TRUE(Journal::open(dir / "state"));
    ::umask(old_mask);
    EXPECT_EQ(mode(dir / "state"), std::filesystem::perms(0700));
    EXPECT_EQ(mode(dir / "state" / kJournalFileName), std::filesystem::perms(0600));
    EXPECT_EQ(logs->count_containing("was open to other accounts (mode 0755); narrowed to 0700"),
              1u);
}

}  // namespace

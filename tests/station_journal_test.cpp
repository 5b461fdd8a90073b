// The journal across runs of the whole station: a station killed between the assembly report
// and its labels (the print server answering late) leaves them owed; the next start shows the
// notice, "Print them" prints exactly the missing copies through a real cupsd, and the start
// after that shows nothing; killed after the print server took a copy, the next start finds the
// job and offers only the copy it never had. And the real `pellion --export-journal` reading while
// the station writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/station_rig.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

// These two names carry the state folder and the print server's port from the parent test to a
// second run of this same test binary. Only with both set does the child test assemble anything.
// What it leaves in the journal is then read by the parent, first through SQL and then by starting
// a station on the same folder.
constexpr const char* kChildState = "PELLION_TEST_JOURNAL_STATE";
constexpr const char* kChildPrinter = "PELLION_TEST_JOURNAL_PRINTER";

// The folder is captured by value at both levels, because the returned function and the one it
// installs are called after the argument may be gone.
std::function<void(BackgroundOverrides&)> journal_in(const fs::path& dir) {
    return [dir](BackgroundOverrides& o) {
        o.journal.dir = [dir]() -> Result<fs::path> { return dir; };
    };
}

// Gives the first column of the first row, whatever the query selects, so it reads a single value
// as well as a COUNT. A missing file, a table not yet created or a query without rows gives -1,
// which equals no expected count, so a caller that polls simply tries again.
int count(const fs::path& dir, const std::string& sql) {
    if (!fs::exists(dir / journal::kJournalFileName)) return -1;
    try {
        SQLite::Database db(dir / journal::kJournalFileName, SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getInt();
    } catch (const std::exception&) {
        return -1;
    }
}

// Sends `request` to the loopback port and reads the answer until it ends or pauses for a
// second.
void forward(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        pollfd readable{fd, POLLIN, 0};
        char chunk[4096];
        while (::poll(&readable, 1, 1000) == 1) {
            if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
        }
    }
    ::close(fd);
}

}  // namespace

// The first run, in a process of its own so that it can be killed: one ring assembly whose
// labels go to a print server that takes the connection and never answers. Skipped unless the
// test below starts it.
TEST(StationJournalChild, AssemblesAndWaitsToBeKilled) {
    // In an ordinary run of the whole test binary neither variable is set, and the test skips
    // instead of sleeping for an hour.
    const char* state = std::getenv(kChildState);
    const char* printer = std::getenv(kChildPrinter);
    if (!state || !printer) GTEST_SKIP() << "run by StationJournal.KilledBetweenReportAndLabels";
    // Only the runtime runs here, with no home tab to click in, so the product is selected and the
    // board received through the handle.
    support::StationRig station({.runs = support::RigPart::Runtime,
                                 .print_server_port = std::atoi(printer),
                                 .override_peers = journal_in(state)});
    station.companion.map("12A34B56789", "R07ABCDEFGHIJ");
    station.handle().set_product_selection(models::ProductId::ring(7));
    station.device.type("12a34b56789");
    // No frames are drawn to take the board from the runtime, so the test polls for it itself and
    // types the second code only once it has come.
    ASSERT_TRUE(support::eventually([&] { return station.handle().receive_pcb().has_value(); }));
    station.device.type("jb12c34567");
    // Keeps the rig alive while its background work goes on. The kill arrives during this sleep,
    // so no destructor runs and the station gets no orderly shutdown.
    std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs the first run against `printer` until its labels are on their way (and `ready` holds),
// and kills it.
void kill_after_the_report(
    const fs::path& state, support::ScriptedServer& printer,
    const std::function<bool()>& ready = [] { return true; }) {
    support::TempDir child_out;
    support::ChildProcess first(
        "/proc/self/exe",
        {{kChildState, state.string()}, {kChildPrinter, std::to_string(printer.port())}},
        child_out.path(), {"--gtest_filter=StationJournalChild.*"});
    ASSERT_TRUE(support::eventually(
        [&] {
            return count(state, "SELECT COUNT(*) FROM label_requests") == 1 &&
                   printer.accepted() >= 1 && ready();
        },
        20s))
        << child_out.path() << ": " << first.stderr_text() << first.stdout_text();
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM assemblies WHERE outcome = 'reported'"), 1);
    ::kill(first.pid(), SIGKILL);
    ASSERT_EQ(first.wait_for_exit(5s), 128 + SIGKILL);
}

TEST(StationJournal, KilledBetweenReportAndLabelsTheLabelsAreOfferedOnceAndPrintedOnce) {
    support::TempDir state;
    {
        // Takes the print job's connection and never answers.
        support::ScriptedServer late([](support::ScriptedServer::Connection& c, int) {
            c.read_request();
            c.hold();
        });
        ASSERT_NO_FATAL_FAILURE(kill_after_the_report(state.path(), late));
    }

    support::PrivateCupsd cupsd;
    {
        support::StationRig second({.runs = support::RigPart::Station,
                                    .print_server_port = cupsd.port(),
                                    .override_peers = journal_in(state.path())});
        ASSERT_TRUE(second.frames_until([&] {
            return second.shown_text().find("2 labels not printed before the restart") !=
                   std::string::npos;
        }));
        EXPECT_EQ(second.home().unprinted.product_serials,
                  std::vector<std::string>{"R07ABCDEFGHIJ"});
        // Nothing is printed before the click.
        second.frames_for(700ms);
        EXPECT_TRUE(cupsd.spooled_job_ids().empty());
        ASSERT_TRUE(second.click("unprinted:print"));
        ASSERT_TRUE(second.frames_until([&] { return cupsd.spooled_job_ids().size() >= 2; }, 10s));
        EXPECT_TRUE(second.frames_until([&] {
            return second.shown_text().find("not printed before the restart") == std::string::npos;
        }));
        ASSERT_TRUE(support::eventually(
            [&] {
                return count(state.path(),
                             "SELECT accepted FROM label_requests WHERE purpose = 'recovery'") == 2;
            },
            10s));
        second.frames_for(1s);
        EXPECT_EQ(cupsd.spooled_job_ids().size(), 2u) << "exactly the missing copies";
    }
    EXPECT_EQ(count(state.path(),
                    "SELECT COUNT(*) FROM label_requests WHERE settled = 'recovered' AND "
                    "purpose = 'assembly'"),
              1);

    support::StationRig third({.runs = support::RigPart::Station,
                               .print_server_port = cupsd.port(),
                               .override_peers = journal_in(state.path())});
    third.frames_for(1500ms);
    EXPECT_EQ(third.shown_text().find("not printed before the restart"), std::string::npos);
    EXPECT_EQ(third.home().unprinted, UnprintedLabels{});
    EXPECT_EQ(cupsd.spooled_job_ids().size(), 2u);
}

// Killed after the print server took a copy but before its answer came: the next start asks
// the print server, finds the job, and offers only the copy that never reached it.
TEST(StationJournal, ACopyThePrintServerTookBeforeAKillIsNotPrintedAgain) {
    support::TempDir state;
    support::PrivateCupsd cupsd;
    {
        // Hands the first copy to the print server and keeps its answer from the station.
        std::atomic<bool> forwarded = false;
        support::ScriptedServer swallowing([&](support::ScriptedServer::Connection& c, int) {
            if (!c.read_request()) return;
            forward(cupsd.port(), c.request());
            forwarded = true;
            c.hold();
        });
        ASSERT_NO_FATAL_FAILURE(
            kill_after_the_report(state.path(), swallowing, [&] { return forwarded.load(); }));
        ASSERT_EQ(cupsd.spooled_job_ids().size(), 1u);
    }
    EXPECT_EQ(count(state.path(), "SELECT COUNT(*) FROM copies"), 0) << "never heard of";
    support::StationRig second({.runs = support::RigPart::Station,
                                .print_server_port = cupsd.port(),
                                .override_peers = journal_in(state.path())});
    ASSERT_TRUE(second.frames_until([&] {
        return second.shown_text().find("1 label not printed before the restart") !=
               std::string::npos;
    }));
    EXPECT_EQ(count(state.path(), "SELECT COUNT(*) FROM copies WHERE job_id = 1"), 1);
    ASSERT_TRUE(second.click("unprinted:print"));
    ASSERT_TRUE(second.frames_until([&] { return cupsd.spooled_job_ids().size() >= 2; }, 10s));
    second.frames_for(1s);
    EXPECT_EQ(cupsd.spooled_job_ids().size(), 2u) << "the one copy that was missing";
}

// The line lead's export works while the station writes: a reader in another process never
// blocks the writer nor fails.
TEST(StationJournal, ExportWhileTheStationWrites) {
    support::TempDir state;
    auto journal = journal::Journal::open(state.path());
    ASSERT_TRUE(journal) << journal.error().full();
    std::atomic<bool> done = false;
    std::atomic<int> written = 0;
    std::thread writer([&] {
        // The writer stops when the exports are done, after 2000 rounds, or at the first failed
        // write.
        for (int i = 0; !done && i < 2000; ++i) {
            // The pairing and its label request go to the journal in one write. The number is
            // padded to nine digits, so round 7 gives R07A000000007 and each round has its own
            // serial.
            const journal::Entry entries[] = {
                PairingRecord{.time = std::chrono::system_clock::now(),
                              .selected = models::ProductId::ring(7),
                              .product_serial = fmt::format("R07A{:09}", i),
                              .board = "12A34B56789"},
                LabelRequestRecord{.time = std::chrono::system_clock::now(),
                                   .product_serial = fmt::format("R07A{:09}", i),
                                   .copies = 2}};
            if (!(*journal)->write(entries)) break;
            // Counted only after the write succeeded, so the number never runs ahead of what is in
            // the journal.
            ++written;
        }
    });
    support::TempDir out;
    for (int run = 0; run < 5; ++run) {
        // Taken before the exporter starts, which makes it a lower bound: if 40 writes were
        // finished by then, the export must hold at least 40 rows, and more if the writer got
        // further meanwhile.
        const int before = written;
        support::ChildProcess exporter(
            PELLION_BINARY,
            {{"PELLION_STATE_DIR", state.path().string()}, {"DISPLAY", std::nullopt}}, out.path(),
            {"--export-journal"});
        ASSERT_EQ(exporter.wait_for_exit(20s), 0) << exporter.stderr_text();
        const auto rows = support::lines_of(exporter.stdout_text());
        ASSERT_FALSE(rows.empty());
        EXPECT_TRUE(rows[0].starts_with("time,product,product_serial,")) << rows[0];
        // One line is the header and is not counted as a row.
        EXPECT_GE(static_cast<int>(rows.size()) - 1, before);
    }
    done = true;
    writer.join();
    // Without any write the row comparison would hold trivially, as 0 >= 0.
    EXPECT_GT(written.load(), 0);
}

namespace {

// An X server of the test's own on a display number of its own.
class Xvfb {
  public:
    // The display number lies between 200 and 699 and follows from the process id, so 12345 gives
    // 345 and display :545. The constructor then waits for the server's socket file, so that a
    // program started next finds a display to connect to.
    explicit Xvfb(const fs::path& dir)
        : number_(200 + ::getpid() % 500),
          server_(
              "/usr/bin/Xvfb", {}, dir,
              {":" + std::to_string(number_), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}) {
        support::eventually(
            [&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(number_)); }, 10s);
    }
    std::string name() const { return ":" + std::to_string(number_); }

  private:
    // Must stay declared before server_: members are initialised in declaration order, and the
    // server's arguments are built from this number.
    int number_;
    support::ChildProcess server_;
};

// Each poll reads the whole log again, so text written before the call counts too. A caller that
// expects a new message needs a fresh log folder.
bool log_has(const fs::path& log_dir, const std::string& text, std::chrono::milliseconds limit) {
    return support::eventually(
        [&] { return support::read_file(log_dir / "pellion.log").find(text) != std::string::npos; },
        limit);
}

}  // namespace

// The real program: owed labels are announced at every start until the operator answers,
// also after the program was killed; nothing is printed on its own.
TEST(StationJournal, TheRealProgramOffersOwedLabelsAgainAfterAKill) {
    support::TempDir dir;
    const fs::path state = dir.path() / "state";
    {
        // The journal is opened in a block of its own so that this process has let go of it before
        // the real program starts on the same folder.
        auto journal = journal::Journal::open(state);
        ASSERT_TRUE(journal) << journal.error().full();
        const journal::Entry owed[] = {LabelRequestRecord{.time = std::chrono::system_clock::now(),
                                                          .product_serial = "R07ABCDEFGHIJ",
                                                          .copies = 2}};
        ASSERT_TRUE((*journal)->write(owed));
    }
    Xvfb display(dir.path());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // One folder for each run, as otherwise the second run would find the first one's
        // announcement and pass without making its own.
        const fs::path logs = dir.path() / ("logs" + std::to_string(run));
        support::ChildProcess station(PELLION_BINARY,
                                      {{"DISPLAY", display.name()},
                                       {"PELLION_LOG_DIR", logs.string()},
                                       {"PELLION_STATE_DIR", state.string()}},
                                      dir.path());
        EXPECT_TRUE(log_has(logs, "2 labels not printed before the restart", 20s))
            << support::read_file(logs / "pellion.log");
        ::kill(station.pid(), SIGKILL);
        station.wait_for_exit(5s);
    }
    // After two starts the one request is still unsettled: announcing it does not settle it, and
    // no second unsettled request was added.
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM label_requests WHERE settled IS NULL"), 1);
}

// The real program with a state folder it cannot write: it runs, and says so once.
TEST(StationJournal, TheRealProgramRunsWithAReadOnlyStateFolder) {
    support::TempDir dir;
    const fs::path state = dir.path() / "state";
    fs::create_directories(state);
    // A read-only mount refuses writes even to root, whom permission bits would not stop. The
    // folder is created first because a mount needs an existing directory.
    if (::mount("tmpfs", state.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        GTEST_SKIP() << "needs to mount a tmpfs (root)";
    Xvfb display(dir.path());
    const fs::path logs = dir.path() / "logs";
    {
        support::ChildProcess station(PELLION_BINARY,
                                      {{"DISPLAY", display.name()},
                                       {"PELLION_LOG_DIR", logs.string()},
                                       {"PELLION_STATE_DIR", state.string()}},
                                      dir.path());
        EXPECT_TRUE(log_has(logs, "Journal failing: ", 20s))
            << support::read_file(logs / "pellion.log");
        // An empty result means that the process was still running when the second was over.
        EXPECT_FALSE(station.wait_for_exit(1s)) << "the station goes on";
        ::kill(station.pid(), SIGKILL);
        station.wait_for_exit(5s);
    }
    ::umount2(state.c_str(), MNT_DETACH);
    // Read after the process has ended, so no later line can be missed. The logs lie beside the
    // state folder, outside the read-only mount.
    const std::string log = support::read_file(logs / "pellion.log");
    std::size_t said = 0;
    // Searches without the colon that the wait above included, so any wording that begins this way
    // is counted. Starting again at at + 1 keeps the search from finding the same place twice.
    for (auto at = log.find("Journal failing"); at != std::string::npos;
         at = log.find("Journal failing", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << log;
}

// The real program with a journal torn in its middle (what a failing disk leaves): the file is
// set aside at start and the run goes on, on record, in a fresh one.
TEST(StationJournal, TheRealProgramSetsATornJournalAsideAtStart) {
    support::TempDir dir;
    const fs::path state = dir.path() / "state";
    {
        auto journal = journal::Journal::open(state);
        ASSERT_TRUE(journal) << journal.error().full();
        std::vector<journal::Entry> earlier;
        for (int i = 0; i < 300; ++i) {
            earlier.push_back(PairingRecord{.time = std::chrono::system_clock::now(),
                                            .selected = models::ProductId::ring(7),
                                            .product_serial = fmt::format("R07A{:09}", i),
                                            .board = "12A34B56789"});
        }
        ASSERT_TRUE((*journal)->write(earlier));
    }
    {
        SQLite::Database db(state / journal::kJournalFileName, SQLite::OPEN_READWRITE);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    {
        std::fstream file(state / journal::kJournalFileName,
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        const std::string junk(16384, '\x5a');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    Xvfb display(dir.path());
    const fs::path logs = dir.path() / "logs";
    {
        support::ChildProcess station(PELLION_BINARY,
                                      {{"DISPLAY", display.name()},
                                       {"PELLION_LOG_DIR", logs.string()},
                                       {"PELLION_STATE_DIR", state.string()}},
                                      dir.path());
        EXPECT_TRUE(log_has(logs, "starting a fresh one", 20s))
            << support::read_file(logs / "pellion.log");
        EXPECT_TRUE(support::eventually(
            [&] { return count(state, "SELECT COUNT(*) FROM runs") == 1; }, 10s));
        EXPECT_FALSE(station.wait_for_exit(1s)) << "the station goes on";
        ::kill(station.pid(), SIGKILL);
        station.wait_for_exit(5s);
    }
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(state))
        if (entry.path().filename().string().starts_with("journal.sqlite3.corrupt-")) ++kept;
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM assemblies"), 0);
    EXPECT_EQ(support::read_file(logs / "pellion.log").find("Journal failing"), std::string::npos);
}

// The journal across runs of the whole station: a station killed between the assembly report
// and its labels (the print server answering late) leaves them owed; the next start shows the
// notice, "Print them" prints exactly the missing copies through a real cupsd, and the start
// after that shows nothing; killed after the print server took a copy, the next start finds the
// job and offers only the copy it never had. And the real `pellion --export-journal` reading while
// the station writes. The real program in a window through the journal's faults: a torn file,
// the write lock held by `sqlite3` across an assembly, recoveries left waiting at a close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "tabs/home_view.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/shell.hpp"
#include "support/station_rig.hpp"
#include "support/temp_dir.hpp"

// Xlib's macros clash with gtest's names: last.
#include "support/real_station.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

constexpr const char* kChildState = "PELLION_TEST_JOURNAL_STATE";
constexpr const char* kChildPrinter = "PELLION_TEST_JOURNAL_PRINTER";

std::function<void(background_thread::BackgroundOverrides&)> journal_in(const fs::path& dir) {
    return [dir](background_thread::BackgroundOverrides& o) {
        o.journal.dir = [dir]() -> core::Result<fs::path> { return dir; };
    };
}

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
    const char* state = std::getenv(kChildState);
    const char* printer = std::getenv(kChildPrinter);
    if (!state || !printer) GTEST_SKIP() << "run by StationJournal.KilledBetweenReportAndLabels";
    support::StationRig station({.runs = support::RigPart::Runtime,
                                 .print_server_port = std::atoi(printer),
                                 .override_peers = journal_in(state)});
    station.companion.map("12A34B56789", "R07ABCDEFGHIJ");
    station.handle().set_product_selection(models::ProductId::ring(7));
    station.device.type("12a34b56789");
    ASSERT_TRUE(support::eventually([&] { return station.handle().receive_pcb().has_value(); }));
    station.device.type("jb12c34567");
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
    EXPECT_EQ(third.home().unprinted, models::UnprintedLabels{});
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
        for (int i = 0; !done && i < 2000; ++i) {
            const journal::Entry entries[] = {
                models::PairingRecord{.time = std::chrono::system_clock::now(),
                                      .selected = models::ProductId::ring(7),
                                      .product_serial = fmt::format("R07A{:09}", i),
                                      .board = "12A34B56789"},
                models::LabelRequestRecord{.time = std::chrono::system_clock::now(),
                                           .product_serial = fmt::format("R07A{:09}", i),
                                           .copies = 2}};
            if (!(*journal)->write(entries)) break;
            ++written;
        }
    });
    support::TempDir out;
    for (int run = 0; run < 5; ++run) {
        const int before = written;
        support::ChildProcess exporter(
            PELLION_BINARY,
            {{"PELLION_STATE_DIR", state.path().string()}, {"DISPLAY", std::nullopt}}, out.path(),
            {"--export-journal"});
        ASSERT_EQ(exporter.wait_for_exit(20s), 0) << exporter.stderr_text();
        const auto rows = support::lines_of(exporter.stdout_text());
        ASSERT_FALSE(rows.empty());
        EXPECT_TRUE(rows[0].starts_with("time,product,product_serial,")) << rows[0];
        EXPECT_GE(static_cast<int>(rows.size()) - 1, before);
    }
    done = true;
    writer.join();
    EXPECT_GT(written.load(), 0);
}

namespace {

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
        auto journal = journal::Journal::open(state);
        ASSERT_TRUE(journal) << journal.error().full();
        const journal::Entry owed[] = {
            models::LabelRequestRecord{.time = std::chrono::system_clock::now(),
                                       .product_serial = "R07ABCDEFGHIJ",
                                       .copies = 2}};
        ASSERT_TRUE((*journal)->write(owed));
    }
    // The server says its display number once it listens: no stale socket of an earlier
    // server is taken for it.
    support::PrivateDisplay display(dir.path() / "x", "1024x768x24");
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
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
    EXPECT_EQ(count(state, "SELECT COUNT(*) FROM label_requests WHERE settled IS NULL"), 1);
}

// The real program with a state folder it cannot write: it runs, and says so once.
TEST(StationJournal, TheRealProgramRunsWithAReadOnlyStateFolder) {
    support::TempDir dir;
    const fs::path state = dir.path() / "state";
    fs::create_directories(state);
    if (::mount("tmpfs", state.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        GTEST_SKIP() << "needs to mount a tmpfs (root)";
    // The server says its display number once it listens: no stale socket of an earlier
    // server is taken for it.
    support::PrivateDisplay display(dir.path() / "x", "1024x768x24");
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const fs::path logs = dir.path() / "logs";
    {
        support::ChildProcess station(PELLION_BINARY,
                                      {{"DISPLAY", display.name()},
                                       {"PELLION_LOG_DIR", logs.string()},
                                       {"PELLION_STATE_DIR", state.string()}},
                                      dir.path());
        EXPECT_TRUE(log_has(logs, "Journal failing: ", 20s))
            << support::read_file(logs / "pellion.log");
        EXPECT_FALSE(station.wait_for_exit(1s)) << "the station goes on";
        ::kill(station.pid(), SIGKILL);
        station.wait_for_exit(5s);
    }
    ::umount2(state.c_str(), MNT_DETACH);
    const std::string log = support::read_file(logs / "pellion.log");
    std::size_t said = 0;
    for (auto at = log.find("Journal failing"); at != std::string::npos;
         at = log.find("Journal failing", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << log;
}

// The real program on screen while its journal is in trouble: the window shows what happened at
// once, the record follows.
namespace {

// Each column of the rows `sql` selects, as text, row by row.
std::vector<std::string> column(const fs::path& dir, const std::string& sql) {
    std::vector<std::string> values;
    try {
        SQLite::Database db(dir / journal::kJournalFileName, SQLite::OPEN_READONLY);
        SQLite::Statement rows(db, sql);
        while (rows.executeStep()) values.push_back(rows.getColumn(0).getString());
    } catch (const std::exception&) {
    }
    return values;
}

class StationJournalOnScreen : public support::RealStationTest {
  protected:
    // Clicks the first button right of the notice's badge at the top of the Home tab ("Print
    // them"), found on screen as the operator finds it.
    bool click_right_of_notice() {
        const support::WindowImage image = support::grab_window(display, window);
        const std::uint32_t badge = support::rgb_of_imgui(tabs::kBadgeFill);
        int top = -1;
        int bottom = -1;
        int right = -1;
        for (int y = 0; y < image.height && (top < 0 || y == bottom + 1); ++y) {
            for (int x = 0; x < image.width; ++x) {
                if (image.at(x, y) != badge) continue;
                if (top < 0) top = y;
                bottom = y;
                right = std::max(right, x);
            }
        }
        if (top < 0) return false;
        const int middle = (top + bottom) / 2;
        // ImGui's buttons are blue; the panel, text and outlines grey or white.
        const auto blue = [&](int x) {
            const std::uint32_t p = image.at(x, middle);
            return static_cast<int>(p & 0xff) > static_cast<int>((p >> 16) & 0xff) + 40;
        };
        for (int x = right + 1; x < image.width; ++x)
            if (blue(x)) return support::click_at(server.name(), window, x + 4, middle);
        return false;
    }
};

}  // namespace

// A journal torn in its middle (what a failing disk leaves): the real program sets it aside at
// start, and the assembly scanned next is in the fresh one, both labels with it, before the
// close.
TEST_F(StationJournalOnScreen, TornJournalIsSetAsideAtStartAndTheRunGoesOnInAFreshOne) {
    {
        auto journal = journal::Journal::open(state());
        ASSERT_TRUE(journal) << journal.error().full();
        std::vector<journal::Entry> earlier;
        for (int i = 0; i < 300; ++i) {
            earlier.push_back(models::PairingRecord{.time = std::chrono::system_clock::now(),
                                                    .selected = models::ProductId::ring(7),
                                                    .product_serial = fmt::format("R07A{:09}", i),
                                                    .board = "12A34B56789"});
        }
        ASSERT_TRUE((*journal)->write(earlier));
    }
    {
        SQLite::Database db(state() / journal::kJournalFileName, SQLite::OPEN_READWRITE);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    {
        std::fstream file(state() / journal::kJournalFileName,
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        const std::string junk(16384, '\x5a');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    support::PrivateCupsd cupsd;
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start(PELLION_BINARY, cupsd.printer_uri(), "K03");
    EXPECT_TRUE(logged_within("starting a fresh one", 1, 20s));
    scanner.type("98z76y54321");
    EXPECT_TRUE(support::eventually(
        [&] {
            return count(state(),
                         "SELECT COUNT(*) FROM assemblies a JOIN label_requests r ON "
                         "r.assembly_id = a.id JOIN copies c ON c.request_id = r.id "
                         "WHERE a.product_serial = 'K03ABCDEFGHIJ' AND c.job_id > 0") == 2;
        },
        15s))
        << "the assembly and both labels in the fresh journal";
    close();
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(state()))
        if (entry.path().filename().string().starts_with("journal.sqlite3.corrupt-")) ++kept;
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM assemblies"), 1) << "the earlier ones set aside";
    EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM runs"), 1);
    EXPECT_EQ(logged("Journal failing"), 0u);
}

// `sqlite3` holds the journal's write lock for 6 s across an assembly: the assembly is on screen
// and its labels printed while the lock is held, and once it is free the export shows both
// labels printed with their job ids.
TEST_F(StationJournalOnScreen, WriteLockHeldByAnotherProcessAcrossAnAssembly) {
    support::PrivateCupsd cupsd;
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start(PELLION_BINARY, cupsd.printer_uri(), "K03");
    ASSERT_TRUE(
        support::eventually([&] { return count(state(), "SELECT COUNT(*) FROM runs") == 1; }, 10s));

    // Says when it has the lock (waiting for a commit of the station's under way), and holds
    // it for 6 s.
    support::TempDir locker_out;
    const fs::path held = locker_out.path() / "held";
    support::ChildProcess locker(
        "/usr/bin/sqlite3", {}, locker_out.path(),
        {(state() / journal::kJournalFileName).string(), ".timeout 5000", "BEGIN IMMEDIATE;",
         ".shell touch " + held.string() + " && sleep 6", "COMMIT;"});
    ASSERT_TRUE(support::eventually([&] { return fs::exists(held); }, 10s)) << locker.stderr_text();
    scanner.type("98z76y54321");
    EXPECT_TRUE(support::eventually([&] { return pixels_of(tabs::kDarkGreen) > 10000; }, 5s))
        << "the assembly on screen";
    EXPECT_TRUE(support::eventually([&] { return cupsd.spooled_job_ids().size() == 2; }, 5s));
    EXPECT_EQ(count(state(), "SELECT COUNT(*) FROM label_requests"), 0) << "the lock held";
    EXPECT_FALSE(locker.wait_for_exit(0ms)) << "all of that while the lock was held";

    ASSERT_EQ(locker.wait_for_exit(15s), std::optional<int>(0)) << locker.stderr_text();
    ASSERT_TRUE(support::eventually(
        [&] { return count(state(), "SELECT COUNT(*) FROM copies WHERE job_id > 0") == 2; }, 10s));
    support::TempDir export_out;
    support::ChildProcess exporter(PELLION_BINARY,
                                   {{"PELLION_STATE_DIR", state().string()}, {"DISPLAY", {}}},
                                   export_out.path(), {"--export-journal"});
    ASSERT_EQ(exporter.wait_for_exit(20s), std::optional<int>(0)) << exporter.stderr_text();
    const auto rows = support::lines_of(exporter.stdout_text());
    ASSERT_EQ(rows.size(), 2u) << exporter.stdout_text();
    std::vector<std::string> cells;
    std::stringstream row(rows[1]);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 11u) << rows[1];
    EXPECT_EQ(cells[2], "K03ABCDEFGHIJ");
    EXPECT_EQ(cells[5], "reported");
    EXPECT_EQ(cells[8], "2") << "labels_requested";
    EXPECT_EQ(cells[9], "2") << "labels_printed";
    const std::vector<int> jobs = cupsd.spooled_job_ids();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(cells[10], fmt::format("{} {}", jobs[0], jobs[1])) << "label_job_ids";
    close();
}

// Three label requests owed after a kill; at the next start the print server never answers:
// "Print them" is clicked and the window closed with the recoveries still waiting. The start
// after that owes the same labels, and "Print them" prints each copy exactly once.
TEST_F(StationJournalOnScreen, RecoveriesThatNeverPrintedAreOwedOnceAtTheNextStart) {
    const std::vector<std::string> serials = {"K03ABCDEFGH01", "K03ABCDEFGH02", "K03ABCDEFGH03"};
    {
        // Takes every connection and never answers.
        support::ScriptedServer silent([](support::ScriptedServer::Connection& c, int) {
            c.read_request();
            c.hold();
        });
        start(PELLION_BINARY, printer_at(silent.port()), "K03");
        for (int i = 0; i < 3; ++i) {
            companion->map(fmt::format("98Z76Y5432{}", i + 1), serials[i]);
            scanner.type(fmt::format("98z76y5432{}", i + 1));
            ASSERT_TRUE(support::eventually(
                [&] { return count(state(), "SELECT COUNT(*) FROM label_requests") == i + 1; },
                10s))
                << i;
        }
        ::kill(pid(), SIGKILL);
        ASSERT_EQ(station->wait_for_exit(5s), 128 + SIGKILL);

        start(PELLION_BINARY, printer_at(silent.port()));
        ASSERT_TRUE(logged_within("6 labels not printed before the restart", 1, 20s));
        EXPECT_EQ(logged("Could not ask the print server which owed labels it took before the "
                         "restart"),
                  1u);
        ASSERT_TRUE(support::eventually([&] { return pixels_of(tabs::kBadgeFill) > 100; }, 20s));
        ASSERT_TRUE(click_right_of_notice());
        ASSERT_TRUE(logged_within("6 labels not printed before the restart: printing them", 1));
        ASSERT_TRUE(support::eventually(
            [&] {
                return count(state(),
                             "SELECT COUNT(*) FROM label_requests WHERE purpose = 'recovery'") == 3;
            },
            10s));
        close();
    }
    EXPECT_EQ(column(state(),
                     "SELECT product_serial FROM label_requests WHERE purpose = 'recovery' "
                     "AND accepted = 0 AND settled IS NULL ORDER BY product_serial"),
              serials)
        << "each recovery owed once";

    support::PrivateCupsd cupsd;
    support::TempDir printed;
    cupsd.delete_queue(support::PrivateCupsd::kQueue);
    cupsd.add_test_printer_queue(support::PrivateCupsd::kQueue, printed.path());
    const auto jobs = [&] {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(printed.path()))
            if (entry.path().filename().string().starts_with("job-") &&
                !entry.path().has_extension())
                files.push_back(entry.path());
        return files;
    };
    const std::size_t owed_said = logged("6 labels not printed before the restart");
    start(PELLION_BINARY, cupsd.printer_uri());
    ASSERT_TRUE(logged_within("6 labels not printed before the restart", owed_said + 1, 20s));
    ASSERT_TRUE(support::eventually([&] { return pixels_of(tabs::kBadgeFill) > 100; }, 20s));
    EXPECT_TRUE(jobs().empty()) << "nothing printed before the click";
    EXPECT_EQ(logged("taken by the print server before the restart"), 0u);
    ASSERT_TRUE(click_right_of_notice());
    ASSERT_TRUE(support::eventually([&] { return jobs().size() >= 6; }, 20s))
        << jobs().size() << " printed\n"
        << cupsd.error_log();
    ASSERT_TRUE(support::eventually(
        [&] {
            return count(state(),
                         "SELECT COUNT(*) FROM label_requests WHERE purpose = 'recovery' AND "
                         "accepted = 2") == 3;
        },
        10s));
    std::this_thread::sleep_for(1500ms);
    close();
    std::map<std::string, int> labels;
    for (const fs::path& job : jobs()) ++labels[support::decode_label_qr(job)];
    EXPECT_EQ(labels,
              (std::map<std::string, int>{{serials[0], 2}, {serials[1], 2}, {serials[2], 2}}))
        << "each owed copy printed once";
}

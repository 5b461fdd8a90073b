// The real program keeps the operator's state to the operator: started as the launcher starts it
// by an ordinary account with umask 022, its state folder is 0700 and every file it makes there
// 0600; a folder open to others is narrowed, one of another account or a link refused; and the
// seat's lock sits beside the journal, so a start with another environment is refused.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/polling.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// Xlib's macros clash with gtest's names: include it last.
#include "support/x_display.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace support = pellion::testing;
using support::ChildProcess;

namespace {

// An ordinary account made up for the test (the kernel needs no user database entry).
constexpr uid_t kOperator = 47120;
constexpr uid_t kOther = 47121;

std::string mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("{:04o}", st.st_mode & 07777);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PrivateState : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(server_.name().empty()) << "Xvfb did not start";
        // Root runs the suite: the station runs as an ordinary account, as on a desktop.
        as_operator_ = ::geteuid() == 0;
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::create_directory(home());
        if (as_operator_) give(home(), kOperator);
        const std::string launcher =
            support::read_file(PELLION_SOURCE_DIR "/deploy/pellion-launch.in");
        std::string text = launcher;
        text.replace(text.find("@PELLION_BINARY@"), 16, PELLION_BINARY);
        support::write_file(dir_ / "pellion-launch", text);
        fs::permissions(dir_ / "pellion-launch", fs::perms(0755));
        display_ = XOpenDisplay(server_.name().c_str());
        ASSERT_TRUE(display_);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }

    static void give(const fs::path& p, uid_t uid) {
        ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    }
    fs::path home() const { return dir_ / "home"; }
    fs::path state() const { return home() / ".local/state/pellion"; }

    // Starts the station as the desktop's menu does: the launcher, in a session with umask 022
    // and nothing of the station's set, with `extra` on top.
    ChildProcess launch(const std::string& name,
                        std::map<std::string, std::optional<std::string>> extra = {}) {
        fs::create_directories(dir_ / name);
        std::map<std::string, std::optional<std::string>> env = {
            {"DISPLAY", server_.name()},         {"HOME", home().string()},
            {"PELLION_STATE_DIR", std::nullopt}, {"PELLION_LOG_DIR", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt},    {"XDG_RUNTIME_DIR", std::nullopt},
        };
        // The shell and the launcher end in our program by exec: it keeps the sanitizer
        // preload the test runs with, which ChildProcess leaves out for a system program.
        if (const char* preload = std::getenv("LD_PRELOAD")) env["LD_PRELOAD"] = preload;
        for (auto& [key, value] : extra) env[key] = value;
        std::vector<std::string> args;
        std::string program = "/bin/sh";
        if (as_operator_) {
            program = "/usr/bin/setpriv";
            args = {fmt::format("--reuid={}", kOperator), fmt::format("--regid={}", kOperator),
                    "--clear-groups", "/bin/sh"};
        }
        for (const char* a : {"-c", "umask 022; exec \"$0\""}) args.push_back(a);
        args.push_back((dir_ / "pellion-launch").string());
        return ChildProcess(program, env, dir_ / name, args);
    }

    Window window_of(const ChildProcess& station) {
        Window window = 0;
        for (int i = 0; i < 200 && !window; ++i) {
            window = support::find_window_of(display_, DefaultRootWindow(display_), station.pid());
            if (!window) std::this_thread::sleep_for(50ms);
        }
        return window;
    }
    void close(ChildProcess& station, Window window) {
        support::send_delete_window(display_, window);
        EXPECT_EQ(station.wait_for_exit(10s), std::optional<int>(0)) << station.stderr_text();
    }

    support::TempDir dir_;
    support::PrivateDisplay server_{dir_ / "x", "1024x768x24"};
    Display* display_ = nullptr;
    bool as_operator_ = false;
};

}  // namespace

TEST_F(PrivateState, AFreshHomeGetsAPrivateFolderAndPrivateFiles) {
    ChildProcess station = launch("fresh");
    const Window window = window_of(station);
    ASSERT_TRUE(window) << station.stderr_text();
    const std::vector<std::string> files = {"journal.sqlite3", "journal.sqlite3-wal",
                                            "journal.sqlite3-shm", "pellion.log", "pellion.lock"};
    ASSERT_TRUE(support::eventually(
        [&] {
            return std::all_of(files.begin(), files.end(),
                               [&](const auto& f) { return fs::exists(state() / f); });
        },
        10s))
        << station.stderr_text();
    EXPECT_EQ(mode_of(state()), "0700");
    EXPECT_EQ(mode_of(home() / ".local"), "0700");
    for (const auto& f : files) EXPECT_EQ(mode_of(state() / f), "0600") << f;
    close(station, window);
    // What the station leaves for the next run is as private.
    for (const auto& e : fs::directory_iterator(state()))
        EXPECT_EQ(mode_of(e.path()), "0600") << e.path();
}

// The state folder as an earlier program or another account left it.
TEST_F(PrivateState, StartingStatesOfTheStateFolderOnTheRealStation) {
    if (!as_operator_) GTEST_SKIP() << "needs root to act as two ordinary accounts";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        bool refused;
    };
    const fs::path elsewhere = home() / "elsewhere";
    const auto folder = [&](const fs::path& p, mode_t mode, uid_t uid) {
        fs::create_directories(p);
        ::chmod(p.c_str(), mode);
        give(p, uid);
    };
    const std::vector<Case> cases = {
        {"0755 of the operator's", [&] { folder(state(), 0755, kOperator); }, false},
        {"another account's",
         [&] {
             folder(state(), 0755, kOther);
             support::write_file(state() / "pellion.log", "theirs\n");
             give(state() / "pellion.log", kOther);
         },
         true},
        {"a link to elsewhere",
         [&] {
             fs::create_directory_symlink(elsewhere, state());
             give(state(), kOperator);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home() / ".local");
        fs::remove_all(elsewhere);
        folder(home() / ".local/state", 0700, kOperator);
        give(home() / ".local", kOperator);
        folder(elsewhere, 0755, kOperator);
        c.prepare();
        const std::string out_name = "case-" + std::to_string(&c - cases.data());
        ChildProcess station = launch(out_name);
        const Window window = window_of(station);
        ASSERT_TRUE(window) << station.stderr_text();
        if (!c.refused) {
            ASSERT_TRUE(support::eventually(
                [&] { return fs::exists(state() / "journal.sqlite3-wal"); }, 10s));
            EXPECT_EQ(mode_of(state()), "0700");
            const std::string log = support::read_file(state() / "pellion.log");
            EXPECT_EQ(count_of(log, "was open to other accounts (mode 0755); narrowed to 0700"), 1u)
                << log;
            close(station, window);
            continue;
        }
        // The station runs on: the refusals are on stderr, the journal is failing, nothing is
        // written into or through the folder.
        std::this_thread::sleep_for(1s);
        close(station, window);
        const std::string errors = station.stderr_text();
        EXPECT_EQ(count_of(errors, "Warning: running without the seat's lock: "), 1u) << errors;
        EXPECT_EQ(count_of(errors, "Log file not written (logging to the console only): "), 1u)
            << errors;
        EXPECT_NE(station.stdout_text().find("Journal failing"), std::string::npos);
        if (fs::is_symlink(state())) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
            EXPECT_EQ(mode_of(elsewhere), "0755");
        } else {
            EXPECT_EQ(mode_of(state()), "0755");
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(state()))
                names.push_back(e.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"pellion.log"});
            EXPECT_EQ(support::read_file(state() / "pellion.log"), "theirs\n");
        }
    }
}

// The lock lives beside the journal: a start without XDG_RUNTIME_DIR (su, ssh, cron) meets the
// lock of one started with it.
TEST_F(PrivateState, ASecondStationOnTheSameStateFolderIsRefusedWhateverItsEnvironment) {
    fs::create_directories(dir_ / "run");
    if (as_operator_) give(dir_ / "run", kOperator);
    fs::permissions(dir_ / "run", fs::perms(0700));
    ChildProcess first = launch("first", {{"XDG_RUNTIME_DIR", (dir_ / "run").string()}});
    const Window window = window_of(first);
    ASSERT_TRUE(window) << first.stderr_text();
    ChildProcess second = launch("second");
    ASSERT_EQ(second.wait_for_exit(10s), std::optional<int>(1)) << second.stderr_text();
    EXPECT_EQ(second.stderr_text(),
              "Pellion is already running (process " + std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(support::read_file(state() / "pellion.lock"), std::to_string(first.pid()) + "\n");
    EXPECT_TRUE(fs::is_empty(dir_ / "run")) << "no lock of the seat's elsewhere";
    close(first, window);
}

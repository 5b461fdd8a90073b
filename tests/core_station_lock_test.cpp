// One station per seat: where its lock and state live, the lock itself (also against a holder
// that died), and the signal a second start sends, taken as an event.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/private_file.hpp"
#include "core/signal_watch.hpp"
#include "core/state_dir.hpp"
#include "core/station_lock.hpp"
#include "support/files.hpp"
#include "support/polling.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pellion::testing::read_file;
using pellion::testing::TempDir;
using pellion::testing::write_file;

namespace {

core::Environment env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type. When
// stat fails the result is 0, which equals none of the modes expected below, so a missing path
// fails the check.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(StateDir, ChosenFromTheEnvironment) {
    // The seat's lock lives in the state folder too, whatever XDG_RUNTIME_DIR says.
    struct Case {
        std::map<std::string, std::string> env;
        fs::path state;
    };
    const Case cases[] = {
        {{{"HOME", "/home/op"}}, "/home/op/.local/state/pellion"},
        {{{"HOME", "/home/op"}, {"XDG_STATE_HOME", "/xdg"}}, "/xdg/pellion"},
        {{{"HOME", "/home/op"}, {"XDG_STATE_HOME", "relative"}}, "/home/op/.local/state/pellion"},
        {{{"HOME", "/home/op"}, {"XDG_STATE_HOME", "/xdg"}, {"PELLION_STATE_DIR", "/srv/st"}},
         "/srv/st"},
        {{{"HOME", "/home/op"}, {"PELLION_STATE_DIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "/home/op/.local/state/pellion"},
    };
    for (const auto& c : cases) {
        auto state = core::choose_state_dir(env_of(c.env));
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, c.state);
    }
    // Without HOME the user database names the home folder.
    auto fallback = core::choose_state_dir(env_of({}));
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->string().ends_with("/.local/state/pellion")) << *fallback;
}

TEST(StateDir, NewLevelsArePrivateAndExistingOnesUntouched) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    ASSERT_TRUE(core::create_private_dir(dir / "a/b/c"));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
    EXPECT_EQ(mode_of(dir.path()), 0755u);
    ASSERT_TRUE(core::create_private_dir(dir / "a/b/c"));

    dir.touch("file");
    auto r = core::create_private_dir(dir / "file/below");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().back(), "Not a directory");
}

TEST(StationLock, SecondTakerSeesTheHolderUntilItEnds) {
    TempDir dir;
    const fs::path path = dir / core::kStationLockName;
    auto first = core::take_station_lock(path, 4242);
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<core::StationLock>(*first));
    EXPECT_EQ(read_file(path), "4242\n");
    EXPECT_EQ(mode_of(path), 0600u);

    // flock conflicts between two opens even within one process.
    auto second = core::take_station_lock(path, 5353, 0ms);
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<core::AlreadyRunning>(*second));
    EXPECT_EQ(std::get<core::AlreadyRunning>(*second).pid, std::optional<pid_t>(4242));

    first.value() = core::AlreadyRunning{};  // released
    auto third = core::take_station_lock(path, 5353, 0ms);
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::holds_alternative<core::StationLock>(*third));
    EXPECT_EQ(read_file(path), "5353\n");
}

TEST(StationLock, LockOfAKilledProcessIsTakenOver) {
    TempDir dir;
    const fs::path path = dir / core::kStationLockName;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto held = core::take_station_lock(path);
        const char c = held && std::holds_alternative<core::StationLock>(*held) ? '1' : '0';
        [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    auto while_alive = core::take_station_lock(path, ::getpid(), 0ms);
    ASSERT_TRUE(while_alive);
    ASSERT_TRUE(std::holds_alternative<core::AlreadyRunning>(*while_alive));
    EXPECT_EQ(std::get<core::AlreadyRunning>(*while_alive).pid, std::optional<pid_t>(child));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto after = core::take_station_lock(path, ::getpid(), 0ms);
    ASSERT_TRUE(after);
    EXPECT_TRUE(std::holds_alternative<core::StationLock>(*after));
    EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(StationLock, HolderThatHasNotWrittenItsIdYet) {
    TempDir dir;
    const fs::path path = dir / core::kStationLockName;
    auto first = core::take_station_lock(path, 4242);
    ASSERT_TRUE(first);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    const auto start = std::chrono::steady_clock::now();
    auto second = core::take_station_lock(path, 5353, 100ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<core::AlreadyRunning>(*second));
    EXPECT_EQ(std::get<core::AlreadyRunning>(*second).pid, std::nullopt);
}

TEST(StationLock, PlantedFilesAreRefusedAndLeftAlone) {
    TempDir dir;
    const fs::path path = dir / core::kStationLockName;
    write_file(dir / "victim", "precious");
    fs::create_symlink(dir / "victim", path);
    auto linked = core::take_station_lock(path);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().chain().front(), "Taking the station lock '" + path.string() + "'");
    fs::remove(path);

    write_file(path, "1\n");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto foreign = core::take_station_lock(path);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().chain().back(), "'" + path.string() + "' belongs to another account");
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    EXPECT_EQ(read_file(path), "1\n");
}

TEST(SignalWatch, EachArrivalCallsBackOnTheWatchThread) {
    auto watch = core::SignalWatch::block(SIGUSR2);
    ASSERT_TRUE(watch);
    std::atomic<int> calls{0};
    std::atomic<std::thread::id> caller;
    ASSERT_TRUE((*watch)->start([&] {
        caller = std::this_thread::get_id();
        ++calls;
    }));
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    ASSERT_TRUE(pellion::testing::eventually([&] { return calls.load() == 1; }, 2s));
    EXPECT_NE(caller.load(), std::this_thread::get_id());
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    ASSERT_TRUE(pellion::testing::eventually([&] { return calls.load() == 2; }, 2s));
    watch->reset();  // joins its thread; the signal stays blocked, so this one waits unseen
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 2);
}

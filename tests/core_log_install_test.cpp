#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/log_console_sink.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
namespace fs = std::filesystem;
using pellion::testing::read_file;
using pellion::testing::read_lines;
using pellion::testing::TempDir;
using pellion::testing::write_file;

TEST(ChooseLogDir, EnvironmentFirstThenBesideTheExecutable) {
    const fs::path exe = "/opt/station/bin/pellion";
    struct Case {
        std::optional<std::string> env;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "/opt/station/bin/log"},
        {"/var/log/pellion", "/var/log/pellion"},
        {"relative/dir/", "relative/dir/"},
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        // Not valid UTF-8: a stray continuation byte, an overlong '/', a surrogate, a cut
        // sequence.
        {"bad\x80", "/opt/station/bin/log"},
        {"\xc0\xaf", "/opt/station/bin/log"},
        {"\xed\xa0\x80", "/opt/station/bin/log"},
        {"ab\xe2\x82", "/opt/station/bin/log"},
    };
    for (const auto& c : cases) {
        auto dir = core::log::choose_log_dir(c.env, exe);
        ASSERT_TRUE(dir) << dir.error().one_line();
        EXPECT_EQ(*dir, c.expected) << c.env.value_or("<unset>");
    }
}

TEST(ChooseLogDir, FailsWithoutAnyUsablePath) {
    core::Result<fs::path> no_exe = core::fail("No such file or directory");
    EXPECT_FALSE(core::log::choose_log_dir(std::nullopt, no_exe));
    EXPECT_FALSE(core::log::choose_log_dir("bad\xff", no_exe));
    EXPECT_FALSE(core::log::choose_log_dir(std::nullopt, fs::path("/opt/st\xfftion/pellion")));
    EXPECT_TRUE(core::log::choose_log_dir("/tmp/x", no_exe));
}

TEST(ChooseLogDir, RealExecutable) {
    auto dir = core::log::choose_log_dir(std::nullopt);
    ASSERT_TRUE(dir) << dir.error().one_line();
    EXPECT_EQ(*dir, fs::canonical("/proc/self/exe").parent_path() / "log");
}

class Install : public ::testing::Test {
  protected:
    void TearDown() override {
        core::log::set_sinks({});
        if (console_) std::fclose(console_);
    }
    std::FILE* console() {
        console_ = std::fopen((tmp_ / "console.txt").c_str(), "w");
        return console_;
    }
    std::string console_text() {
        std::fflush(console_);
        return read_file(tmp_ / "console.txt");
    }

    TempDir tmp_;
    std::FILE* console_ = nullptr;
};

TEST_F(Install, CreatesMissingLevelsAndWritesBannerToBothOutputs) {
    auto dir = tmp_ / "a/b/c";
    ASSERT_TRUE(core::log::install(dir, console()));
    core::log::write_banner();
    LOG_INFO("other::component", "not heard");

    auto file_lines = read_lines(dir / "pellion.log");
    auto console_lines = read_lines(tmp_ / "console.txt");
    ASSERT_EQ(file_lines.size(), 4u);
    ASSERT_EQ(console_lines.size(), 4u);
    const char* messages[] = {"", "", "Welcome to the Pellion!",
                              "================================"};
    for (std::size_t i = 0; i < 4; ++i) {
        std::string tail = std::string(" | INFO  | ") + std::string(33, ' ') + "pellion:";
        EXPECT_EQ(file_lines[i].substr(26, tail.size()), tail) << file_lines[i];
        EXPECT_TRUE(file_lines[i].ends_with(std::string(" > ") + messages[i])) << file_lines[i];
        EXPECT_EQ(console_lines[i].substr(26), file_lines[i].substr(26));
    }
}

TEST_F(Install, AppendsToAnExistingLogFile) {
    write_file(tmp_ / "pellion.log", "earlier run\n");
    ASSERT_TRUE(core::log::install(tmp_.path(), console()));
    LOG_WARN("pellion", "this run");
    auto lines = read_lines(tmp_ / "pellion.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_TRUE(lines[1].ends_with(" > this run"));
}

TEST_F(Install, EmptyPathIsTheWorkingDirectory) {
    auto old = fs::current_path();
    fs::current_path(tmp_.path());
    auto installed = core::log::install("", console());
    LOG_INFO("pellion", "here");
    core::log::set_sinks({});
    fs::current_path(old);
    ASSERT_TRUE(installed) << installed.error().one_line();
    EXPECT_TRUE(read_file(tmp_ / "pellion.log").ends_with(" > here\n"));
}

TEST_F(Install, DirectoryInsideARegularFile) {
    write_file(tmp_ / "file", "x");
    auto dir = tmp_ / "file/log";
    auto installed = core::log::install(dir, console());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().chain(),
              (std::vector<std::string>{"Creating log directory '" + dir.string() + "'",
                                        "Not a directory"}));
    LOG_WARN("pellion", "after the failure");
    EXPECT_EQ(console_text(), "");
}

TEST_F(Install, LogFileThatCannotBeOpened) {
    fs::create_directories(tmp_ / "pellion.log");  // a directory in the file's place
    auto installed = core::log::install(tmp_.path(), console());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().chain(), std::vector<std::string>{"Is a directory"});
}

TEST(ProcessLog, OutputsSwappedWhileOthersLog) {
    constexpr int threads = 3;
    constexpr int per_thread = 2000;
    auto first = std::make_shared<pellion::testing::CaptureSink>();
    auto second = std::make_shared<pellion::testing::CaptureSink>();
    core::log::set_sinks({first});
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) LOG_WARN("pellion::test", "record {}", i);
            ++done;
        });
    }
    for (int swaps = 0; done < threads; ++swaps) {
        core::log::set_sinks({swaps % 2 ? first : second});
        std::this_thread::yield();
    }
    for (auto& w : workers) w.join();
    core::log::set_sinks({});
    EXPECT_EQ(first->lines().size() + second->lines().size(),
              static_cast<std::size_t>(threads * per_thread));
}

TEST_F(Install, ConsoleWhoseReaderGoesStopsAfterOneLineOnStderrWhileTheFileGoesOn) {
    core::log::ignore_broken_pipes();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_TRUE(out);
    ASSERT_TRUE(core::log::install(tmp_.path(), out));

    // Like `pellion | head -n 2`: two lines are read, then the reader is gone.
    LOG_INFO("pellion", "first");
    LOG_INFO("pellion", "second");
    std::string read(4096, '\0');
    auto n = ::read(fds[0], read.data(), read.size());
    ASSERT_GT(n, 0);
    read.resize(static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) LOG_WARN("pellion", "after {}", i);
    auto errors = ::testing::internal::GetCapturedStderr();
    core::log::set_sinks({});
    std::fclose(out);

    EXPECT_EQ(pellion::testing::lines_of(read).size(), 2u);
    EXPECT_EQ(pellion::testing::lines_of(errors),
              std::vector<std::string>{
                  "Console log: writing failed: Broken pipe; console output stopped"});
    auto file = read_lines(tmp_ / "pellion.log");
    ASSERT_EQ(file.size(), 5u);
    EXPECT_TRUE(file[4].ends_with(" > after 2")) << file[4];
}

TEST_F(Install, ConsoleThatFailsOtherwiseIsReportedOnce) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_TRUE(full);
    ASSERT_TRUE(core::log::install(tmp_.path(), full));
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) LOG_WARN("pellion", "record {}", i);
    auto errors = ::testing::internal::GetCapturedStderr();
    core::log::set_sinks({});
    std::fclose(full);
    EXPECT_EQ(pellion::testing::lines_of(errors),
              std::vector<std::string>{"Console log: writing failed: No space left on device"});
    EXPECT_EQ(read_lines(tmp_ / "pellion.log").size(), 3u);
}

// The log's folder and file are the operator's alone whatever the umask: made 0700 and 0600, a
// wider folder or file of the operator's narrowed (the folder reported for the INFO line).
TEST_F(Install, FolderAndFileArePrivateWhateverTheUmask) {
    const mode_t old_mask = ::umask(0);
    auto made = core::log::install(tmp_ / "fresh/log", console());
    ASSERT_TRUE(made) << made.error().full();
    ASSERT_TRUE(*made);
    EXPECT_EQ((*made)->narrowed_from, std::nullopt);
    EXPECT_EQ(fs::status(tmp_ / "fresh").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(tmp_ / "fresh/log").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(tmp_ / "fresh/log/pellion.log").permissions(), fs::perms(0600));

    fs::create_directory(tmp_ / "wide");
    fs::permissions(tmp_ / "wide", fs::perms(0755));
    write_file(tmp_ / "wide/pellion.log", "earlier run\n");
    fs::permissions(tmp_ / "wide/pellion.log", fs::perms(0644));
    core::log::set_sinks({});
    std::fclose(std::exchange(console_, nullptr));
    made = core::log::install(tmp_ / "wide", console());
    ::umask(old_mask);
    ASSERT_TRUE(made && *made);
    EXPECT_EQ((*made)->narrowed_from, std::optional<mode_t>(0755));
    EXPECT_EQ(fs::status(tmp_ / "wide").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(tmp_ / "wide/pellion.log").permissions(), fs::perms(0600));
    LOG_WARN("pellion", "this run");
    EXPECT_TRUE(read_file(tmp_ / "wide/pellion.log").starts_with("earlier run\n"));
}

// A folder or file of another account, or a link, is never written: one line on stderr and the
// console alone takes the records.
TEST_F(Install, AForeignFolderOrFileIsRefusedWithOneLineAndTheConsoleGoesOn) {
    const fs::path victim = tmp_ / "victim";
    write_file(victim, "the operator's own");
    struct Case {
        std::string name;
        fs::path dir;
        std::function<bool()> prepare;  // false: cannot be set up here
    };
    const std::vector<Case> cases = {
        {"the log file is a link", tmp_ / "linked-file",
         [&] {
             fs::create_directory(tmp_ / "linked-file");
             fs::create_symlink(victim, tmp_ / "linked-file/pellion.log");
             return true;
         }},
        {"the folder is a link", tmp_ / "linked-folder",
         [&] {
             fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "linked-folder");
             fs::create_directory(tmp_ / "elsewhere");
             return true;
         }},
        {"the folder is another account's", tmp_ / "theirs",
         [&] {
             fs::create_directory(tmp_ / "theirs");
             return ::chown((tmp_ / "theirs").c_str(), ::geteuid() + 1, ::getegid()) == 0;
         }},
        {"the file is another account's", tmp_ / "their-file",
         [&] {
             fs::create_directory(tmp_ / "their-file");
             write_file(tmp_ / "their-file/pellion.log", "theirs\n");
             return ::chown((tmp_ / "their-file/pellion.log").c_str(), ::geteuid() + 1,
                            ::getegid()) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.prepare()) continue;  // giving a file away needs root
        if (console_) {
            core::log::set_sinks({});
            std::fclose(std::exchange(console_, nullptr));
        }
        const fs::path errors = tmp_ / (c.name + ".stderr");
        std::fflush(stderr);
        const int saved = ::dup(2);
        FILE* sink = std::fopen(errors.c_str(), "w");
        ::dup2(::fileno(sink), 2);
        auto made = core::log::install(c.dir, console());
        LOG_WARN("pellion", "still logging");
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        std::fclose(sink);
        ASSERT_TRUE(made) << made.error().full();
        EXPECT_FALSE(*made);
        const auto lines = read_lines(errors);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Log file not written (logging to the console only): "))
            << lines[0];
        EXPECT_TRUE(console_text().ends_with(" > still logging\n"));
        EXPECT_EQ(read_file(victim), "the operator's own");
        EXPECT_FALSE(fs::exists(tmp_ / "elsewhere/pellion.log"));
        EXPECT_EQ(read_file(tmp_ / "their-file/pellion.log").find("still"), std::string::npos);
    }
}

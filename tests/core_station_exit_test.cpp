// The station's way out of its run: an exception that escapes it is one ERROR line and status
// 1, never std::terminate; after one, or with work left behind, the process ends at once with
// its log on disk and on the console, and no exit handler runs.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/station_exit.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using pellion::testing::message_of;
using pellion::testing::read_lines;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct CatchCase {
    const char* name;
    std::function<int()> run;
    core::RunOutcome outcome;
    // What the run leaves in the log at ERROR; empty: nothing.
    std::string error;
};

TEST(RunCatching, AnExceptionIsLoggedOnceAndEndsTheRunWithStatusOne) {
    const CatchCase cases[] = {
        {"closed", [] { return 0; }, {0, false}, ""},
        {"failed", [] { return 1; }, {1, false}, ""},
        {"runtime error",
         []() -> int { throw std::runtime_error("frame 3 failed"); },
         {1, true},
         "The station ended by an exception: frame 3 failed"},
        {"out of memory",
         []() -> int { throw std::bad_alloc(); },
         {1, true},
         "The station ended by an exception: std::bad_alloc"},
        {"not an exception",
         []() -> int { throw 7; },
         {1, true},
         "The station ended by an exception: Unknown exception"},
    };
    for (const auto& c : cases) {
        pellion::testing::LogCapture logs;
        EXPECT_EQ(core::run_catching("pellion", c.run), c.outcome) << c.name;
        std::vector<std::string> expected;
        if (!c.error.empty()) expected.push_back("ERROR|pellion|" + c.error);
        EXPECT_EQ(logs->lines(), expected) << c.name;
    }
}

TEST(FinishRun, AClosedRunReturnsItsStatusToMain) {
    for (const int status : {0, 1, 2}) {
        // Ending the process here would end the test.
        EXPECT_EQ(core::finish_run(core::RunOutcome{status, false}, false), status);
    }
}

struct EndCase {
    const char* name;
    std::function<int()> run;
    bool work_left_behind;
    int status;
    // The message of the log's line that says why, at ERROR; empty: none.
    std::string error;
};

// What the station's process does at its end: the last line logged reaches the log file and
// the console, and what stdio still buffers its file, before the process ends with the status;
// no exit handler runs.
TEST(FinishRun, EndsTheProcessAtOnceAfterAnExceptionOrWithWorkLeftBehind) {
    const EndCase cases[] = {
        {"exception", []() -> int { throw std::runtime_error("frame 3 failed"); }, false, 1,
         "The station ended by an exception: frame 3 failed"},
        {"exception and work left behind",
         []() -> int { throw std::runtime_error("frame 3 failed"); }, true, 1,
         "The station ended by an exception: frame 3 failed"},
        {"closed with work left behind", [] { return 0; }, true, 0, ""},
        {"failed with work left behind", [] { return 1; }, true, 1, ""},
    };
    for (const auto& c : cases) {
        pellion::testing::TempDir dir;
        const std::string console = (dir / "console.txt").string();
        const std::string written = (dir / "stdio.txt").string();
        EXPECT_EXIT(
            {
                std::FILE* out = std::fopen(console.c_str(), "w");
                std::FILE* buffered = std::fopen(written.c_str(), "w");
                if (!out || !buffered || !core::log::install(dir / "logs", out)) std::abort();
                // What the run wrote through stdio, still in the stream's buffer.
                std::fputs("written before the end\n", buffered);
                std::atexit([] { std::fputs("exit handler ran\n", stderr); });
                const core::RunOutcome outcome = core::run_catching("pellion", [&] {
                    LOG_INFO("pellion", "Exiting background thread now.");
                    return c.run();
                });
                core::finish_run(outcome, c.work_left_behind);
                std::fputs("finish_run returned\n", stderr);
                std::exit(100);
            },
            ::testing::ExitedWithCode(c.status),
            Not(::testing::AnyOf(HasSubstr("exit handler ran"), HasSubstr("terminate"),
                                 HasSubstr("finish_run returned"))))
            << c.name;
        EXPECT_EQ(pellion::testing::read_file(dir / "stdio.txt"), "written before the end\n")
            << c.name;
        for (const char* output : {"logs/pellion.log", "console.txt"}) {
            const std::vector<std::string> lines = read_lines(dir / output);
            const auto line_of = [&](const std::string& message) {
                return std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return message_of(l) == message; });
            };
            const auto stopped = line_of("Exiting background thread now.");
            EXPECT_NE(stopped, lines.end()) << c.name << ", " << output;
            const auto errors = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
                return l.find(" | ERROR | ") != std::string::npos;
            });
            if (c.error.empty()) {
                EXPECT_EQ(errors, 0) << c.name << ", " << output;
                continue;
            }
            EXPECT_EQ(errors, 1) << c.name << ", " << output;
            const auto error = line_of(c.error);
            ASSERT_NE(error, lines.end()) << c.name << ", " << output;
            EXPECT_NE(error->find(" | ERROR | "), std::string::npos) << *error;
            EXPECT_LT(stopped, error) << c.name << ", " << output;
        }
    }
}

}  // namespace

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/log_console_sink.hpp"
#include "core/log_line_formatter.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace std::chrono;

namespace {

// 2024-03-05 13:07:09.042 UTC
const auto stamp = sys_days{year{2024} / March / 5} + 13h + 7min + 9s + 42ms;

// Sets the process time zone for the lifetime of the object.
class TimeZone {
  public:
    explicit TimeZone(const char* tz) {
        // The old value is copied because setenv may invalidate the text that getenv points to.
        // old_ stays empty if TZ was not set.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        // An unset TZ has to be unset again: an empty value is not the same to the C library,
        // which reads it as UTC.
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

// The formatter also marks the colour range on `msg`.
std::string format(const spdlog::details::log_msg& msg) {
    core::log::LineFormatter formatter;
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    return fmt::to_string(out);
}

std::string format(const std::string& target, int line, spdlog::level::level_enum level,
                   const std::string& message, system_clock::time_point time = stamp) {
    // log_msg only refers to the target and message texts. That is enough here, because the line
    // is formatted before this expression ends.
    return format(spdlog::details::log_msg(time, spdlog::source_loc{"file.cpp", line, "f"}, target,
                                           level, message));
}

}  // namespace

TEST(LogLine, EveryField) {
    // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour east: 13:07 UTC
    // becomes 14:07 and the offset prints as +01.
    TimeZone tz("CET-1");
    EXPECT_EQ(format("pellion::background_thread", 42, spdlog::level::info, "Started"),
              "2024-03-05 14:07:09.042+01 | INFO  |               pellion::background_thread: "
              "42 > Started\n");
}

TEST(LogLine, OffsetInWholeHoursWithSign) {
    struct Case {
        const char* tz;
        const char* stamp;
    };
    // Minutes count for the time but are cut from the printed offset, towards zero: IST-5:30 gives
    // 18:37 with +05, and NST+3:30 gives 09:37 with -03, not -04. LINT-14 also moves the date on.
    const Case cases[] = {
        {"UTC0", "2024-03-05 13:07:09.042+00"},     {"CET-1", "2024-03-05 14:07:09.042+01"},
        {"XST+3", "2024-03-05 10:07:09.042-03"},    {"IST-5:30", "2024-03-05 18:37:09.042+05"},
        {"NST+3:30", "2024-03-05 09:37:09.042-03"}, {"LINT-14", "2024-03-06 03:07:09.042+14"},
    };
    for (const auto& c : cases) {
        TimeZone tz(c.tz);
        EXPECT_EQ(format("t", 1, spdlog::level::warn, "m").substr(0, 26), c.stamp) << c.tz;
    }
}

TEST(LogLine, MillisecondsAndSecondChangesAreNotCached) {
    TimeZone tz("UTC0");
    core::log::LineFormatter formatter;
    auto line_at = [&](system_clock::time_point t) {
        spdlog::details::log_msg msg(t, spdlog::source_loc{"f", 1, "f"}, "t", spdlog::level::info,
                                     "m");
        spdlog::memory_buf_t out;
        formatter.format(msg, out);
        return fmt::to_string(out).substr(0, 26);
    };
    EXPECT_EQ(line_at(stamp), "2024-03-05 13:07:09.042+00");
    EXPECT_EQ(line_at(stamp + 5ms), "2024-03-05 13:07:09.047+00");
    EXPECT_EQ(line_at(stamp + 958ms), "2024-03-05 13:07:10.000+00");
    EXPECT_EQ(line_at(stamp + 24h), "2024-03-06 13:07:09.042+00");
}

TEST(LogLine, LevelNamesPaddedToFive) {
    const std::pair<spdlog::level::level_enum, const char*> cases[] = {
        {spdlog::level::err, " | ERROR | "},   {spdlog::level::warn, " | WARN  | "},
        {spdlog::level::info, " | INFO  | "},  {spdlog::level::debug, " | DEBUG | "},
        {spdlog::level::trace, " | TRACE | "},
    };
    for (auto [level, text] : cases) {
        // The level field starts right after the 26 characters of the stamp and is 11 wide: a
        // separator of three, five for the name and another three.
        EXPECT_EQ(format("t", 1, level, "m").substr(26, 11), text);
    }
}

TEST(LogLine, TargetAndLineColumns) {
    struct Case {
        std::string target;
        int line;
        std::string columns;  // between the level's " | " and " > "
    };
    const std::string forty = "pellion::tasks::barcode_printer::label_x";
    ASSERT_EQ(forty.size(), 40u);
    // Targets are right-aligned in 40 characters and lose their end when longer. Line numbers are
    // right-aligned in three and keep their first digits, so 98765 shows as 987. With 39 letters
    // and two accented ones, the first accented letter is the 40th character and stays, although
    // it takes two bytes.
    const Case cases[] = {
        {"pellion", 7, std::string(33, ' ') + "pellion:  7"},
        {forty, 123, forty + ":123"},
        {forty + "yz::more", 99, forty + ": 99"},
        {"", 0, std::string(40, ' ') + ":  0"},
        {"pellion", 1234, std::string(33, ' ') + "pellion:123"},
        {"pellion", 98765, std::string(33, ' ') + "pellion:987"},
        // Cut by characters, not bytes.
        {std::string(39, 'a') + "\u00e9\u00e9", 5, std::string(39, 'a') + "\u00e9:  5"},
        {"\u00e9", 5, std::string(39, ' ') + "\u00e9:  5"},
    };
    for (const auto& c : cases) {
        auto line = format(c.target, c.line, spdlog::level::info, "msg");
        // Starts past the stamp and the separator before the level, so the next separator found is
        // the one after the level; the final 3 steps over it.
        auto begin = line.find(" | ", 26 + 3) + 3;
        auto end = line.rfind(" > msg\n");
        ASSERT_NE(end, std::string::npos) << line;
        EXPECT_EQ(line.substr(begin, end - begin), c.columns) << c.target;
    }
}

TEST(LogLine, MessageKeptAsIs) {
    // The message holds the line's own separators and a pair of braces, none of which may be
    // split, escaped or formatted again.
    auto line = format("t", 1, spdlog::level::info, "a | b > {} \t x");
    EXPECT_TRUE(line.ends_with(":  1 > a | b > {} \t x\n")) << line;
    EXPECT_TRUE(format("t", 1, spdlog::level::info, "").ends_with(":  1 > \n"));
}

TEST(LogLine, ColourRangeIsTheLevelNameOnly) {
    spdlog::details::log_msg msg(stamp, spdlog::source_loc{"f", 1, "f"}, "t", spdlog::level::warn,
                                 "m");
    const auto line = format(msg);
    // The range ends before the blank that pads WARN to five.
    EXPECT_EQ(line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start),
              "WARN");
}

namespace {

// Reads what arrives on a pseudo-terminal's master side within a short wait.
std::string drain(int fd) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    // Waits up to 200 ms for each piece and stops at the first newline, so a line that has arrived
    // does not cost a further wait.
    while (::poll(&p, 1, 200) > 0) {
        char buf[512];
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.find('\n') != std::string::npos) break;
    }
    return out;
}

}  // namespace

TEST(ConsoleOutput, ColouredOnATerminalOnly) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::FILE* tty = ::fdopen(slave, "w");
    ASSERT_NE(tty, nullptr);
    pellion::testing::TempDir dir;
    std::FILE* file = std::fopen((dir / "console.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);

    spdlog::logger logger("pellion::tabs::home",
                          {core::log::make_console_sink(tty), core::log::make_console_sink(file)});
    logger.warn("careful");
    logger.flush();

    auto on_tty = drain(master);
    EXPECT_NE(on_tty.find(" | \033[33m\033[1mWARN\033[m  | "), std::string::npos) << on_tty;
    EXPECT_NE(on_tty.find("pellion::tabs::home:  0 > careful"), std::string::npos) << on_tty;
    auto in_file = pellion::testing::read_file(dir / "console.txt");
    EXPECT_EQ(in_file.find('\033'), std::string::npos) << in_file;
    EXPECT_TRUE(
        in_file.ends_with(" | WARN  |                      pellion::tabs::home:  0 > careful\n"))
        << in_file;

    std::fclose(file);
    std::fclose(tty);
    ::close(master);
}

TEST(ProcessLog, MacrosCarryTargetAndSourceLine) {
    pellion::testing::TempDir dir;
    std::FILE* file = std::fopen((dir / "console.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    core::log::set_sinks({core::log::make_console_sink(file)});
    LOG_WARN("pellion::tasks::barcode_scanner", "Ignored {} keys", 3);
    const int line = __LINE__ - 1;
    core::log::set_sinks({});
    std::fclose(file);
    EXPECT_TRUE(
        pellion::testing::read_file(dir / "console.txt")
            .ends_with(fmt::format(" | WARN  |          pellion::tasks::barcode_scanner:{:>3} "
                                   "> Ignored 3 keys\n",
                                   line)));
}

TEST(ProcessLog, LevelFollowsTheMostSpecificPrefix) {
    struct Case {
        std::string target;
        spdlog::level::level_enum level;
        bool written;
    };
    using L = spdlog::level::level_enum;
    // Targets equal to pellion or below pellion:: are heard from debug up, the others from warn
    // up. Names such as pellionx and pellion:x merely begin with the same letters and count as
    // others.
    const Case cases[] = {
        {"pellion", L::debug, true},
        {"pellion", L::trace, false},
        {"pellion::tasks::barcode_printer", L::debug, true},
        {"pellion::tasks::barcode_printer", L::trace, false},
        {"pellionx", L::info, false},
        {"pellionx", L::warn, true},
        {"pellion:x", L::info, false},
        {"hyper::client", L::info, false},
        {"hyper::client", L::warn, true},
        {"hyper::client", L::err, true},
        {"", L::info, false},
        {"", L::warn, true},
    };
    pellion::testing::LogCapture capture;
    for (const auto& c : cases) {
        // Empties the capture so that each case counts its own record, one or none.
        capture->clear();
        PELLION_LOG(c.target, c.level, "record");
        EXPECT_EQ(capture->lines().size(), c.written ? 1u : 0u)
            << "'" << c.target << "' at " << spdlog::level::to_string_view(c.level).data();
    }
}

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "core/log_line_formatter.hpp"
#include "core/log_rolling_file_sink.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
namespace fs = std::filesystem;
using core::log::RollingFileSink;
using pellion::testing::lines_of;
using pellion::testing::read_file;
using pellion::testing::read_lines;
using pellion::testing::TempDir;
using pellion::testing::write_file;

namespace {

class Rolling : public ::testing::Test {
  protected:
    std::shared_ptr<RollingFileSink> open(std::uint64_t roll_size) {
        auto sink = RollingFileSink::open(dir_.path(), roll_size, [this] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now_));
        });
        EXPECT_TRUE(sink) << sink.error().one_line();
        return *sink;
    }
    // The record refers to `message`, which must outlive it.
    static spdlog::details::log_msg record(const std::string& message) {
        return {spdlog::source_loc{"f.cpp", 10, "f"}, "pellion::test", spdlog::level::info,
                message};
    }
    static void write(RollingFileSink& sink, const std::string& message) {
        sink.log(record(message));
    }
    static std::size_t line_size(const std::string& message) {
        core::log::LineFormatter formatter;
        spdlog::memory_buf_t out;
        formatter.format(record(message), out);
        return out.size();
    }
    // Numbered, and longer on its own than a 100-byte roll size.
    static std::string long_message(int i) {
        return fmt::format("record {:02} {}", i, std::string(40, '.'));
    }
    fs::path rolled(int i) const { return dir_ / fmt::format("pellion.{}.log", i); }
    fs::path active() const { return dir_ / "pellion.log"; }
    std::size_t file_count() const {
        auto it = fs::directory_iterator(dir_.path());
        return static_cast<std::size_t>(std::distance(begin(it), end(it)));
    }

    // The kept files, oldest first, whether they exist or not.
    std::vector<fs::path> files_oldest_first() const {
        std::vector<fs::path> out;
        for (int i = 9; i >= 0; --i) out.push_back(rolled(i));
        out.push_back(active());
        return out;
    }

    // Every message in the files, oldest first.
    std::vector<std::string> all_messages() const {
        std::vector<std::string> out;
        for (const auto& path : files_oldest_first()) {
            // Keeps what follows the first " > ", which ends the formatter's prefix. Files that do
            // not exist must read as no lines, since most tests fill only some of the numbers.
            for (auto& line : read_lines(path)) out.push_back(line.substr(line.find(" > ") + 3));
        }
        return out;
    }

    // The sink's clock; the roller thread reads it too.
    void advance(std::chrono::steady_clock::duration d) { now_ += d.count(); }

    TempDir dir_;
    // Atomic because a test thread advances it while the roller thread may be reading it.
    std::atomic<std::chrono::steady_clock::rep> now_{0};
};

}  // namespace

TEST_F(Rolling, ExactlyTheRollSizeIsNotRolled) {
    const std::string message = "boundary";
    const auto size = RollingFileSink::kDefaultRollSize;
    const auto line = line_size(message);
    // Prepared before the sink opens, so the sink has to count bytes already in the file. Resizing
    // pads it to exactly one line short of the limit.
    write_file(active(), "earlier\n");
    fs::resize_file(active(), size - line);

    auto sink = open(size);
    write(*sink, message);
    sink->wait_for_roll();
    EXPECT_EQ(fs::file_size(active()), size);
    EXPECT_FALSE(fs::exists(rolled(0)));

    // This record starts with the file exactly at the limit and takes it to size + line. It stays
    // in the file that is rolled, and pellion.log is absent until the next write creates it.
    write(*sink, message);
    sink->wait_for_roll();
    EXPECT_FALSE(fs::exists(active()));
    ASSERT_TRUE(fs::exists(rolled(0)));
    EXPECT_EQ(fs::file_size(rolled(0)), size + line);

    write(*sink, "fresh file");
    EXPECT_EQ(fs::file_size(active()), line_size("fresh file"));
    EXPECT_EQ(file_count(), 2u);
}

TEST_F(Rolling, ElevenRollsKeepTheNewestTen) {
    auto sink = open(100);
    ASSERT_GT(line_size(long_message(0)), 100u);  // each record rolls the file
    // There is no wait between writes, so a record may arrive while the previous shift is still
    // running and must still end up alone in its file.
    for (int i = 0; i < 11; ++i) write(*sink, long_message(i));
    sink->wait_for_roll();

    for (int i = 0; i < 10; ++i) {
        auto lines = read_lines(rolled(i));
        ASSERT_EQ(lines.size(), 1u) << i;
        // Records 0 to 10 make eleven files: number 0 holds record 10, number 9 holds record 1,
        // and record 0 has been dropped.
        EXPECT_TRUE(lines[0].ends_with(" > " + long_message(10 - i))) << lines[0];
    }
    EXPECT_FALSE(fs::exists(rolled(10)));
    EXPECT_FALSE(fs::exists(active()));
    EXPECT_EQ(file_count(), 10u);

    write(*sink, "next");
    EXPECT_TRUE(read_file(active()).ends_with(" > next\n"));
}

TEST_F(Rolling, NoRecordLostWhileFourThreadsLogAcrossRolls) {
    constexpr int threads = 4;
    constexpr int per_thread = 300;
    // A line here is 104 characters and a newline, so 1200 records come to 126000 bytes. That is
    // at most seven rolls of 16 KiB, within the ten files kept, so a missing record cannot be one
    // that was dropped for age.
    auto sink = open(16 * 1024);
    spdlog::logger logger("pellion::test", sink);
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) logger.info("thread {} record {:04}", t, i);
        });
    }
    // All writers must be finished before the wait, or a later record could start another roll
    // while the files are being read.
    for (auto& w : workers) w.join();
    sink->wait_for_roll();
    // Numbers fill from 0 upwards, so number 4 exists only after at least five rolls.
    ASSERT_TRUE(fs::exists(rolled(4))) << "too few rolls to test";

    // '9' stands for a digit, '~' for the offset's sign.
    const std::string shape = "9999-99-99 99:99:99.999~99 | INFO  | " + std::string(27, ' ') +
                              "pellion::test:  0 > thread 9 record 9999";
    auto well_formed = [&](const std::string& line) {
        // Equal lengths are checked first, which keeps the indexing of shape below in range.
        if (line.size() != shape.size()) return false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            bool ok = shape[i] == '9'   ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                      : shape[i] == '~' ? line[i] == '+' || line[i] == '-'
                                        : line[i] == shape[i];
            if (!ok) return false;
        }
        return true;
    };
    std::map<int, int> next;  // thread -> next record expected
    std::size_t count = 0;
    for (const auto& path : files_oldest_first()) {
        for (auto& line : read_lines(path)) {
            ASSERT_TRUE(well_formed(line)) << path << ": " << line;
            // The line ends in "9 record 9999", 13 characters, so the thread's digit sits 13 from
            // the end and the record number in the last four.
            int t = line[line.size() - 13] - '0';
            int n = std::stoi(line.substr(line.size() - 4));
            EXPECT_EQ(n, next[t]) << "thread " << t;
            // Continues from the number just read, so one gap is reported once and not again for
            // each later record.
            next[t] = n + 1;
            ++count;
        }
    }
    EXPECT_EQ(count, static_cast<std::size_t>(threads * per_thread));
}

TEST_F(Rolling, FailedShiftIsReportedAndNothingIsLost) {
    // A non-empty directory where the oldest file goes cannot be deleted.
    fs::create_directories(rolled(9) / "blocker");
    auto sink = open(100);

    ::testing::internal::CaptureStderr();
    write(*sink, long_message(0));  // moved aside; the shift in the background fails
    sink->wait_for_roll();
    write(*sink, long_message(1));  // the earlier set aside still waits: pellion.log stays
    write(*sink, long_message(2));
    auto errors = ::testing::internal::GetCapturedStderr();
    // One message for three records: the clock has not moved, so the later writes do not try
    // again.
    EXPECT_EQ(lines_of(errors),
              std::vector<std::string>{"Log file: deleting '" + rolled(9).string() +
                                       "': Directory not empty"});
    EXPECT_FALSE(fs::exists(rolled(0)));
    EXPECT_EQ(read_lines(active()).size(), 2u);

    // The obstacle goes before the clock moves, so that the retry set off by the next record can
    // succeed.
    fs::remove_all(rolled(9));
    advance(RollingFileSink::kRetryInterval);
    write(*sink, long_message(3));
    sink->wait_for_roll();
    // The first set aside became 1, the file of records 1 to 3 became 0.
    EXPECT_EQ(read_lines(rolled(1)).size(), 1u);
    EXPECT_EQ(read_lines(rolled(0)).size(), 3u);
    EXPECT_EQ(all_messages(), (std::vector<std::string>{long_message(0), long_message(1),
                                                        long_message(2), long_message(3)}));
}

TEST_F(Rolling, RollThatKeepsFailingIsTriedOncePerIntervalAndNothingIsLost) {
    fs::create_directories(rolled(9) / "blocker");
    auto sink = open(100);
    std::vector<std::string> expected;

    // A record every second for 35 s, each one over the roll size on its own.
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 36; ++i) {
        write(*sink, long_message(i));
        expected.push_back(long_message(i));
        // Lets a background attempt end before the clock moves on, so each attempt falls at a
        // known second and the number of messages is fixed.
        sink->wait_for_roll();
        advance(std::chrono::seconds(1));
    }
    auto errors = lines_of(::testing::internal::GetCapturedStderr());
    // Tries at 0 s (in the background), 10 s, 20 s and 30 s: one line each.
    EXPECT_EQ(errors, std::vector<std::string>(4, "Log file: deleting '" + rolled(9).string() +
                                                      "': Directory not empty"));
    // The first record waits aside; the others went on into pellion.log.
    EXPECT_EQ(read_lines(active()).size(), 35u);

    fs::remove_all(rolled(9));
    advance(RollingFileSink::kRetryInterval);
    write(*sink, "after");
    expected.push_back("after");
    sink->wait_for_roll();
    // all_messages() reads only pellion.log and the numbered files, so the record set aside at 0 s
    // is found only if the retry gave it a number.
    EXPECT_EQ(all_messages(), expected);
    EXPECT_FALSE(fs::exists(dir_ / "pellion.log.rolling"));
}

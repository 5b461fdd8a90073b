#include "core/log_line_formatter.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

namespace pellion::core::log {
namespace {

constexpr std::size_t kTargetWidth = 40;
constexpr std::size_t kLineWidth = 3;
constexpr std::size_t kLevelWidth = 5;

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        default:
            return "ERROR";
    }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

void append_blanks(spdlog::memory_buf_t& dest, std::size_t count) {
    static constexpr std::string_view kBlanks = "                                        ";
    while (count > 0) {
        auto n = std::min(count, kBlanks.size());
        append(dest, kBlanks.substr(0, n));
        count -= n;
    }
}

// Right-aligns text in `width` characters (UTF-8 code points), keeping only its first
// `width` characters when it is longer.
void append_right_aligned(spdlog::memory_buf_t& dest, std::string_view text, std::size_t width) {
    std::size_t chars = 0;
    std::size_t end = 0;
    for (; end < text.size(); ++end) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so other bytes start a character.
        // Stopping at the start of character width + 1 keeps the cut on a character boundary:
        // "abcd" in width 3 stops with end at 3 and yields "abc".
        bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (starts_char && chars++ == width) break;
    }
    // After a cut, chars is already width + 1 and the unsigned subtraction would wrap; the test on
    // end rules that out.
    if (end == text.size() && chars < width) append_blanks(dest, width - chars);
    append(dest, text.substr(0, end));
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    // Rounding down rather than towards zero keeps millis within 0 to 999 even for times before
    // the epoch.
    auto second = floor<seconds>(msg.time);
    auto millis = duration_cast<milliseconds>(msg.time - second).count();
    std::time_t t = system_clock::to_time_t(second);
    // The flag is needed because 0, the initial cached_second_, is itself a valid second.
    if (!cached_ || t != cached_second_) {
        std::tm tm{};
        localtime_r(&t, &tm);
        auto res = fmt::format_to_n(date_, sizeof date_, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                    tm.tm_min, tm.tm_sec);
        // res.size is the length the full text would have had, not what was stored, so it is
        // capped at the buffer.
        date_size_ = std::min(res.size, sizeof date_);
        long off = tm.tm_gmtoff;
        // The sign is taken off before dividing and written separately: -18000 seconds gives 5
        // hours and the text "-05".
        long hours = std::labs(off) / 3600;
        offset_[0] = off < 0 ? '-' : '+';
        offset_[1] = static_cast<char>('0' + hours / 10 % 10);
        offset_[2] = static_cast<char>('0' + hours % 10);
        cached_second_ = t;
        cached_ = true;
    }

    append(dest, std::string_view(date_, date_size_));
    char ms[4] = {'.', static_cast<char>('0' + millis / 100),
                  static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
    append(dest, std::string_view(ms, 4));
    append(dest, std::string_view(offset_, 3));

    append(dest, " | ");
    auto level = level_name(msg.level);
    msg.color_range_start = dest.size();
    append(dest, level);
    msg.color_range_end = dest.size();
    // No level name is longer than kLevelWidth, so this cannot wrap; INFO gets one blank. A longer
    // name would need a wider column.
    append_blanks(dest, kLevelWidth - level.size());

    append(dest, " | ");
    append_right_aligned(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                         kTargetWidth);
    append(dest, ":");
    fmt::format_int line(msg.source.line);
    append_right_aligned(dest, std::string_view(line.data(), line.size()), kLineWidth);

    append(dest, " > ");
    append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    append(dest, "\n");
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>();
}

}  // namespace pellion::core::log

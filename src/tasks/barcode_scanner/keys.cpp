#include <array>
#include <string_view>

#include <linux/input-event-codes.h>

#include "core/log.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"
#include "tasks/barcode_scanner/device.hpp"

namespace pellion::tasks::barcode_scanner {
namespace {

constexpr auto kLogTarget = "pellion::tasks::barcode_scanner";

// Unshifted US layout, codes 0 to KEY_SLASH; '\0' marks a key without a character. The
// bracket keys give braces. Each row of the keyboard has consecutive key codes.
constexpr std::array<char, KEY_SLASH + 1> kKeyChars = [] {
    std::array<char, KEY_SLASH + 1> t{};
    auto row = [&t](int first, std::string_view chars) {
        for (std::size_t i = 0; i < chars.size(); ++i) t[first + i] = chars[i];
    };
    row(KEY_1, "1234567890-=");
    row(KEY_TAB, "\tqwertyuiop{}\n");
    row(KEY_A, "asdfghjkl;'");
    row(KEY_BACKSLASH, "\\zxcvbnm,./");
    return t;
}();

}  // namespace

std::optional<char> convert(std::uint16_t code) {
    if (code < kKeyChars.size() && kKeyChars[code] != '\0') return kKeyChars[code];
    if (code != KEY_LEFTSHIFT) LOG_WARN(kLogTarget, "Unrecognized key: {}", key_name(code));
    return std::nullopt;
}

}  // namespace pellion::tasks::barcode_scanner

/*
 * Turns a key code into its character through a table built at compile time, and warns about codes
 * that have none. Shift is not tracked, so KEY_A gives 'a' whatever else is held.
 */
#include <array>

#include <linux/input-event-codes.h>

#include "log.hpp"
#include "tasks/barcode_scanner.hpp"
#include "tasks/barcode_scanner_device.hpp"

namespace pellion::tasks {
namespace {

// Unshifted US layout, codes 0 to KEY_SLASH; '\0' marks a key without a character. The
// bracket keys give braces.
constexpr std::array<char, KEY_SLASH + 1> key_chars = [] {
    std::array<char, KEY_SLASH + 1> t{};
    const char* digits = "1234567890";
    // KEY_1 to KEY_0 are consecutive, so i = 9 lands on KEY_0 and stores '0'.
    for (int i = 0; i < 10; ++i) t[KEY_1 + i] = digits[i];
    t[KEY_MINUS] = '-';
    t[KEY_EQUAL] = '=';
    t[KEY_TAB] = '\t';
    const char* top = "qwertyuiop";
    for (int i = 0; i < 10; ++i) t[KEY_Q + i] = top[i];
    t[KEY_LEFTBRACE] = '{';
    t[KEY_RIGHTBRACE] = '}';
    t[KEY_ENTER] = '\n';
    const char* home = "asdfghjkl";
    for (int i = 0; i < 9; ++i) t[KEY_A + i] = home[i];
    t[KEY_SEMICOLON] = ';';
    t[KEY_APOSTROPHE] = '\'';
    t[KEY_BACKSLASH] = '\\';
    const char* bottom = "zxcvbnm";
    for (int i = 0; i < 7; ++i) t[KEY_Z + i] = bottom[i];
    t[KEY_COMMA] = ',';
    t[KEY_DOT] = '.';
    t[KEY_SLASH] = '/';
    return t;
}();

}  // namespace

std::optional<char> convert(std::uint16_t code) {
    // The size check must come first: KEY_SPACE (57) lies past KEY_SLASH (53), the table's last
    // index.
    if (code < key_chars.size() && key_chars[code] != '\0') return key_chars[code];
    if (code != KEY_LEFTSHIFT) LOG_WARN(log_target, "Unrecognized key: {}", key_name(code));
    return std::nullopt;
}

}  // namespace pellion::tasks

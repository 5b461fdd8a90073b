#pragma once

// Unicode-aware text helpers for serials and service responses (UTF-8 in, UTF-8 out).

#include <cstddef>
#include <string>
#include <string_view>

namespace pellion::models::text {

// Drops leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);

// Full Unicode upper-case mapping, independent of the locale (ß becomes SS).
std::string to_upper(std::string_view s);

// Decodes bytes as UTF-8, replacing each ill-formed sequence with U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// True when byte `pos` starts a character (or is the end), so a cut there splits none.
bool is_char_boundary(std::string_view s, std::size_t pos);

// The text in double quotes with control, invisible and combining characters escaped:
// "12A\n" -> "\"12A\\n\"".
std::string debug_quoted(std::string_view s);

}  // namespace pellion::models::text

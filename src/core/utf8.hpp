#pragma once

// Checking text from the outside (environment, user database) before it is used as UTF-8.

#include <cstdint>
#include <string_view>

#include <unicode/utf8.h>

namespace pellion::core {

// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms, surrogates or
// values past U+10FFFF. ICU's macro needs no library.
inline bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace pellion::core

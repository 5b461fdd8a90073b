/*
 * Walks UTF-8 text one code point at a time with ICU's macros and property tables, or hands it
 * whole to ICU for case mapping and repair. The functions share no state, so each call stands
 * alone. Ill-formed bytes never stop a call: trimming halts at them, decoding replaces them and
 * quoting spells them out in hex.
 */
#include "models/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace pellion::models::text {

namespace {

// U8_NEXT and U8_PREV give a negative value for an ill-formed sequence; it counts as no white
// space, so trimming stops there and keeps the bytes.
bool is_white_space(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// ICU's offsets are int32_t, so a text must stay below 2^31 bytes.
int32_t length_of(std::string_view s) {
    return static_cast<int32_t>(s.size());
}

}  // namespace

// The result is a view into the caller's bytes and lives no longer than they do. For " 12A\n"
// begin ends at 1 and end at 4, which leaves "12A"; an all-blank text gives an empty view.
std::string_view trim(std::string_view s) {
    const char* p = s.data();
    int32_t begin = 0;
    int32_t end = length_of(s);
    while (begin < end) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, end, c);
        if (!is_white_space(c)) break;
        // Moves on only once the character is known to be white space, so a break leaves begin at
        // the start of the first one kept.
        begin = next;
    }
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // begin is the lower bound, so the step back can't reach into what the first loop dropped.
        U8_PREV(p, begin, prev, c);
        if (!is_white_space(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_upper(std::string_view s) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, length_of(s));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no Turkish dotted I or other language rules.
    icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(s.data(), length_of(s)), sink, nullptr,
                              status);
    if (U_FAILURE(status)) return std::string(s);  // only on allocation failure
    return out;
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), length_of(bytes)))
        .toUTF8String(out);
    return out;
}

bool is_char_boundary(std::string_view s, std::size_t pos) {
    // The end counts as a boundary, anything past it does not; s[pos] below is then always in
    // range.
    if (pos >= s.size()) return pos == s.size();
    // In "ß" (C3 9F) position 1 holds a trail byte, so a cut there is refused.
    return !U8_IS_TRAIL(static_cast<uint8_t>(s[pos]));
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    const char* p = s.data();
    const int32_t length = length_of(s);
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0) {
            // One ill-formed sequence may span several bytes; each gets its own escape, so a lone
            // FF becomes \xff and nothing is lost.
            for (int32_t b = start; b < i; ++b)
                out += fmt::format("\\x{:02x}", static_cast<uint8_t>(p[b]));
            continue;
        }
        // Each continue here goes on with the while loop, past the printable test that would
        // escape these characters a second time.
        switch (c) {
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        bool printable = true;
        switch (u_charType(c)) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_SURROGATE:
            case U_PRIVATE_USE_CHAR:
            case U_UNASSIGNED:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
                printable = false;
                break;
            case U_SPACE_SEPARATOR:
                printable = c == ' ';
                break;
            default:
                break;
        }
        // Combining marks are escaped so they cannot merge into the quote or a neighbour.
        if (!printable || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
            out.append(p + start, static_cast<std::size_t>(i - start));
        }
    }
    out += '"';
    return out;
}

}  // namespace pellion::models::text

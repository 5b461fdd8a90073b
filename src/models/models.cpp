#include "models/models.hpp"

#include <array>
#include <memory>
#include <utility>

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "models/text.hpp"

namespace pellion::models {

namespace {

// A digit is 0-9 only (ICU's \d would also take other scripts' digits).
constexpr std::string_view kPcbPattern = "^[0-9]{2}[A-Za-z][0-9]{2}[A-Za-z][0-9]{5}$";
// A battery serial has 10 characters and a board serial 11, so no text can match both patterns.
constexpr std::string_view kBatteryPattern = "^[A-Za-z]{2}[0-9]{2}[A-Za-z][0-9]{5}$";

core::Result<std::unique_ptr<icu::RegexPattern>> build_pattern(std::string_view pattern) {
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       pattern.data(), static_cast<int32_t>(pattern.size()))),
                                   0, where, status));
    if (U_FAILURE(status)) {
        return core::fail(fmt::format("{} in pattern {} at line {}, offset {}", u_errorName(status),
                                      pattern, where.line, where.offset));
    }
    return compiled;
}

// An ICU error while matching counts as no match, so the caller reports it as an unrecognizable
// serial.
bool matches_whole(const icu::RegexPattern& pattern, const std::string& s) {
    // The matcher refers to this string and does not copy it, so it needs a named variable that
    // outlives the matcher.
    const auto subject =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(subject, status));
    if (U_FAILURE(status)) return false;
    const bool whole = matcher->matches(status);
    return U_SUCCESS(status) && whole;
}

// Trims and upper-cases `input` and checks it against a freshly built pattern.
core::Result<std::string> recognize(std::string_view input, std::string_view pattern,
                                    const char* pattern_context, const char* mismatch) {
    auto compiled = build_pattern(pattern);
    if (!compiled) return core::fail(pattern_context, std::move(compiled.error()));
    std::string upper = text::to_upper(text::trim(input));
    if (!matches_whole(**compiled, upper)) return core::fail(fmt::format("{}{}", mismatch, upper));
    return upper;
}

}  // namespace

core::Result<Pcb> Pcb::try_from(std::string input) {
    auto ser = recognize(input, kPcbPattern, "Creating PCB serial number regex pattern",
                         "String is not recognizable as PCB serial number: ");
    if (!ser) return std::unexpected(std::move(ser.error()));
    return Pcb{std::move(*ser)};
}

std::string Pcb::debug() const {
    return fmt::format("Pcb {{ ser: {} }}", text::debug_quoted(ser));
}

core::Result<Battery> Battery::try_from(std::string input) {
    auto serial = recognize(input, kBatteryPattern, "Creating battery serial number regex pattern",
                            "String is not recognizable as battery serial number: ");
    if (!serial) return std::unexpected(std::move(serial.error()));
    const std::int32_t year = 2015 + ((*serial)[0] - 'A');
    return Battery{std::move(*serial), year};
}

std::string Battery::display() const {
    return fmt::format("[{}] {}", manufacture_year, serial_number);
}

core::Result<Barcode> Barcode::from_str(std::string_view input) {
    constexpr std::size_t kTail = 8;
    const std::string_view serial = text::trim(input);
    if (serial.size() < kTail) {
        return core::fail(
            fmt::format("Serial number too short. Expected at least {} but got {} non-whitespace.",
                        kTail, serial.size()));
    }
    // The pin is tail bytes 1-2 and 5-8; each cut must fall between characters.
    const std::size_t tail = serial.size() - kTail;
    for (std::size_t cut : {tail, tail + 2, tail + 4}) {
        if (!text::is_char_boundary(serial, cut)) {
            return core::fail(
                fmt::format("Cannot cut the pin from serial number {}: byte {} is inside a "
                            "multi-byte character",
                            text::debug_quoted(serial), cut));
        }
    }
    std::string pin;
    pin.reserve(6);
    pin.append(serial.substr(tail, 2)).append(serial.substr(tail + 4, 4));
    return Barcode{std::string(serial), std::move(pin)};
}

std::expected<ProductId, ProductIdParseError> ProductId::from_str(std::string_view input) {
    // Lengths are in bytes and the input is not trimmed here, so a stray space changes the result.
    // Of 13 bytes only the code at the front is looked at; the rest is neither checked nor kept.
    if (input.size() != 3 && input.size() != 13) {
        return std::unexpected(
            ProductIdParseError{ProductIdParseError::Kind::WrongLength, input.size(), {}});
    }
    // Never split a character: a code that runs past byte 3 is reported whole, as unlisted.
    std::size_t end = 3;
    while (!text::is_char_boundary(input, end)) ++end;
    std::string code = text::to_upper(input.substr(0, end));
    struct Row {
        std::string_view code;
        ProductId id;
    };
    // Built once, on the first call. K codes count from 1 and payloads from 0, so "K01" is k(0),
    // which the figures show as "k_model_1".
    static const std::array<Row, 14> kCodes{{
        {"R04", ring(4)},
        {"R05", ring(5)},
        {"R06", ring(6)},
        {"R07", ring(7)},
        {"R08", ring(8)},
        {"R09", ring(9)},
        {"R10", ring(10)},
        {"R11", ring(11)},
        {"R12", ring(12)},
        {"R13", ring(13)},
        {"R14", ring(14)},
        {"K01", k(0)},
        {"K02", k(1)},
        {"K03", k(2)},
    }};
    for (const auto& row : kCodes) {
        if (row.code == code) return row.id;
    }
    // Carries the upper-cased code, so "x99" is reported as "X99"; the length stays 0 because only
    // WrongLength uses it.
    return std::unexpected(
        ProductIdParseError{ProductIdParseError::Kind::UnlistedCode, 0, std::move(code)});
}

}  // namespace pellion::models

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/models.hpp"
#include "models/text.hpp"

using namespace pellion::models;

namespace {

struct Accepted {
    std::string input;
    std::string serial;
};

// The message is the whole error text in most tables; the barcode cutting test stores just the
// byte position there and builds the rest around it.
struct Rejected {
    std::string input;
    std::string message;
};

}  // namespace

TEST(Pcb, AcceptsTrimmedUpperCasedSerials) {
    const std::vector<Accepted> cases = {
        {"12A34B56789", "12A34B56789"},
        {"  12a34b56789\n", "12A34B56789"},
        {"\t\v\f\r 12a34B56789 \r\n", "12A34B56789"},
        // Unicode spaces: no-break, figure, narrow no-break, ideographic, next line, line sep.
        {"\u00a0\u2007\u202f12a34b56789\u3000\u0085\u2028", "12A34B56789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto pcb = pellion::models::Pcb::try_from(c.input);
        ASSERT_TRUE(pcb.has_value()) << pcb.error().one_line();
        EXPECT_EQ(pcb->ser, c.serial);
    }
}

TEST(Pcb, RejectsWithTheTrimmedUpperCasedText) {
    const std::string prefix = "String is not recognizable as PCB serial number: ";
    const std::vector<Rejected> cases = {
        {"12A34B5678", prefix + "12A34B5678"},
        {"12A34B56789X", prefix + "12A34B56789X"},
        {"X12A34B56789", prefix + "X12A34B56789"},
        {" 12a34b 56789 ", prefix + "12A34B 56789"},
        {"", prefix},
        {"  \n", prefix},
        {"ab12c34567", prefix + "AB12C34567"},                // a battery serial
        {"12A34B56789\u200b", prefix + "12A34B56789\u200b"},  // zero-width space is no space
        {"\u0661\u0662A34B56789", prefix + "\u0661\u0662A34B56789"},  // Arabic-Indic digits
        {"\uff11\uff12A34B56789", prefix + "\uff11\uff12A34B56789"},  // fullwidth digits
        {"12\u00e934B56789", prefix + "12\u00c934B56789"},            // é is no A-Z letter
        {"12\u00df4B56789", prefix + "12SS4B56789"},                  // ß upper-cases to SS
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto pcb = pellion::models::Pcb::try_from(c.input);
        ASSERT_FALSE(pcb.has_value()) << pcb->ser;
        EXPECT_EQ(pcb.error().chain(), std::vector<std::string>{c.message});
    }
}

TEST(Pcb, DebugFormEscapesTheSerial) {
    const pellion::models::Pcb parsed = *pellion::models::Pcb::try_from("  12a34b56789\n");
    EXPECT_EQ(parsed.debug(), R"(Pcb { ser: "12A34B56789" })");
    EXPECT_EQ(fmt::format("{}", parsed), R"(Pcb { ser: "12A34B56789" })");

    struct Case {
        std::string ser;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {"a\"b\\c", R"(Pcb { ser: "a\"b\\c" })"},
        {std::string("\t\r\n\0", 4), R"(Pcb { ser: "\t\r\n\0" })"},
        {"it's", R"(Pcb { ser: "it's" })"},
        {"\x7f\x1b", R"(Pcb { ser: "\u{7f}\u{1b}" })"},
        {"\u00e9\u00df\u4e2d", "Pcb { ser: \"\u00e9\u00df\u4e2d\" }"},
        {"e\u0301", R"(Pcb { ser: "e\u{301}" })"},
        {"a\u00a0b\u200bc\u2028", R"(Pcb { ser: "a\u{a0}b\u{200b}c\u{2028}" })"},
        {"\xff\xc3", R"(Pcb { ser: "\xff\xc3" })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(pellion::models::Pcb{c.ser}.debug(), c.debug);
    }
}

TEST(Battery, AcceptsAndComputesTheManufactureYear) {
    struct Case {
        std::string input;
        std::string serial;
        int year;
    };
    const std::vector<Case> cases = {
        {"ab12c34567", "AB12C34567", 2015},
        {"ZB12C34567", "ZB12C34567", 2040},
        {" mb12c34567\r\n", "MB12C34567", 2027},
        // Full upper-case mapping turns one character into two letters.
        {"\u00df12c34567", "SS12C34567", 2033},
        {"\ufb0012c34567", "FF12C34567", 2020},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto battery = pellion::models::Battery::try_from(c.input);
        ASSERT_TRUE(battery.has_value()) << battery.error().one_line();
        EXPECT_EQ(battery->serial_number, c.serial);
        EXPECT_EQ(battery->manufacture_year, c.year);
    }
}

TEST(Battery, RejectsWithTheTrimmedUpperCasedText) {
    const std::string prefix = "String is not recognizable as battery serial number: ";
    const std::vector<Rejected> cases = {
        {"12A34B56789", prefix + "12A34B56789"},  // a board serial
        {"AB12C3456", prefix + "AB12C3456"},
        {"AB12C345678", prefix + "AB12C345678"},
        {"xab12c34567", prefix + "XAB12C34567"},
        {"\u00e4b12c34567", prefix + "\u00c4B12C34567"},
        {"", prefix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto battery = pellion::models::Battery::try_from(c.input);
        ASSERT_FALSE(battery.has_value()) << battery->serial_number;
        EXPECT_EQ(battery.error().chain(), std::vector<std::string>{c.message});
    }
}

TEST(Battery, DisplayForm) {
    const pellion::models::Battery battery = *pellion::models::Battery::try_from("ab12c34567");
    EXPECT_EQ(battery.display(), "[2015] AB12C34567");
    EXPECT_EQ(fmt::format("{}", battery), "[2015] AB12C34567");
}

TEST(Barcode, CutsThePinFromTheLastEightBytes) {
    struct Case {
        std::string input;
        std::string serial;
        std::string pin;
    };
    const std::vector<Case> cases = {
        {"12345678", "12345678", "125678"},
        {"  R041234567890 \n", "R041234567890", "347890"},
        {"12 34567", "12 34567", "124567"},  // interior space kept and counted
        {"\u3000ABCDEFGH\u00a0", "ABCDEFGH", "ABEFGH"},
        // Multi-byte characters ahead of the tail, or whole inside a kept piece.
        {"\u00e912345678", "\u00e912345678", "125678"},
        {"1\u00e9345678", "1\u00e9345678", "\u00e95678"},
        {"12345\u00e978", "12345\u00e978", "23\u00e978"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto barcode = pellion::models::Barcode::from_str(c.input);
        ASSERT_TRUE(barcode.has_value()) << barcode.error().one_line();
        EXPECT_EQ(barcode->serial, c.serial);
        EXPECT_EQ(barcode->pin, c.pin);
        EXPECT_EQ(barcode->pin.size(), 6u);
    }
}

TEST(Barcode, RejectsShortSerials) {
    const std::vector<Rejected> cases = {
        {"1234567", "Serial number too short. Expected at least 8 but got 7 non-whitespace."},
        {"   1234567   ", "Serial number too short. Expected at least 8 but got 7 non-whitespace."},
        {"\u00a01234567\u2007",
         "Serial number too short. Expected at least 8 but got 7 non-whitespace."},
        {"", "Serial number too short. Expected at least 8 but got 0 non-whitespace."},
        // Counted in bytes: three characters, seven bytes.
        {"\u00e9\u00e9\u4e2d",
         "Serial number too short. Expected at least 8 but got 7 non-whitespace."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto barcode = pellion::models::Barcode::from_str(c.input);
        ASSERT_FALSE(barcode.has_value());
        EXPECT_EQ(barcode.error().chain(), std::vector<std::string>{c.message});
    }
}

TEST(Barcode, NeverCutsACharacter) {
    // Each input puts one cut (tail start, after byte 2, after byte 4) inside a character.
    const std::vector<Rejected> cases = {
        {"\u00e91234567", "byte 1"},   // tail starts in é's second byte
        {"12\u00e945678", "byte 3"},   // after tail byte 2
        {"1234\u00e9678", "byte 5"},   // after tail byte 4
        {"\U0001F6001234", "byte 2"},  // 4-byte character at the tail start
        {"ab\U0001F600cd", "byte 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto barcode = pellion::models::Barcode::from_str(c.input);
        ASSERT_FALSE(barcode.has_value()) << barcode->pin;
        EXPECT_EQ(barcode.error().message(),
                  fmt::format("Cannot cut the pin from serial number {}: {} is inside a "
                              "multi-byte character",
                              pellion::models::text::debug_quoted(c.input), c.message));
    }
}

TEST(ProductId, ParsesEveryListedCode) {
    struct Case {
        std::string code;
        pellion::models::ProductId id;
    };
    std::vector<Case> cases;
    for (int size = 4; size <= 14; ++size) {
        cases.push_back({fmt::format("R{:02}", size),
                         pellion::models::ProductId::ring(static_cast<uint8_t>(size))});
    }
    for (int model = 0; model <= 2; ++model) {
        cases.push_back({fmt::format("K{:02}", model + 1),
                         pellion::models::ProductId::k(static_cast<uint8_t>(model))});
    }
    for (const auto& c : cases) {
        std::string lower = c.code;
        lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
        for (const std::string& input :
             {c.code, lower, c.code + "1234567890", lower + "ABCDEFGHIJ"}) {
            SCOPED_TRACE(input);
            auto id = pellion::models::ProductId::from_str(input);
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(*id, c.id);
        }
    }
    EXPECT_EQ(pellion::models::ProductId::from_str("R10")->family,
              pellion::models::ProductFamily::Ring);
    EXPECT_EQ(pellion::models::ProductId::from_str("R10")->payload, 10);
    EXPECT_EQ(pellion::models::ProductId::from_str("K03")->family,
              pellion::models::ProductFamily::K);
    EXPECT_EQ(pellion::models::ProductId::from_str("K03")->payload, 2);
    EXPECT_NE(pellion::models::ProductId::ring(1), pellion::models::ProductId::k(1));
    EXPECT_NE(pellion::models::ProductId::ring(4), pellion::models::ProductId::ring(5));
}

TEST(ProductId, Failures) {
    using Kind = pellion::models::ProductIdParseError::Kind;
    struct Case {
        std::string input;
        pellion::models::ProductIdParseError error;
    };
    const std::vector<Case> cases = {
        {"R0412", {Kind::WrongLength, 5, {}}},
        {" R04", {Kind::WrongLength, 4, {}}},
        {"R04\n", {Kind::WrongLength, 4, {}}},
        {"", {Kind::WrongLength, 0, {}}},
        {"R041234567890X", {Kind::WrongLength, 14, {}}},
        {"R15", {Kind::UnlistedCode, 0, "R15"}},
        {"R03", {Kind::UnlistedCode, 0, "R03"}},
        {"R01", {Kind::UnlistedCode, 0, "R01"}},
        {"K00", {Kind::UnlistedCode, 0, "K00"}},
        {"k04", {Kind::UnlistedCode, 0, "K04"}},
        {"r4 ", {Kind::UnlistedCode, 0, "R4 "}},
        {"X991234567890", {Kind::UnlistedCode, 0, "X99"}},
        // Non-ASCII: upper-casing may change the length; the code is reported upper-cased.
        {"\u00df4", {Kind::UnlistedCode, 0, "SS4"}},
        {"\u00e94", {Kind::UnlistedCode, 0, "\u00c94"}},
        {"\u212a", {Kind::UnlistedCode, 0, "\u212a"}},  // Kelvin sign, not K
        // The fourth byte of a 13-byte text is inside é: the code is taken whole, never cut.
        {"R0\u00e9123456789", {Kind::UnlistedCode, 0, "R0\u00c9"}},
        {"R\u4e2d123456789", {Kind::UnlistedCode, 0, "R\u4e2d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto id = pellion::models::ProductId::from_str(c.input);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error(), c.error);
    }
}

TEST(Text, LossyDecodingReplacesEachIllFormedSequence) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    // A sequence cut short counts as one error, so E2 82 gives one replacement mark. An encoded
    // surrogate fails at its second byte, and the three bytes are replaced one by one. The literal
    // before A is split because A is a hex digit and would be read as part of the escape.
    const std::vector<Case> cases = {
        {"R041234567890\n", "R041234567890\n"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\u00e9\U0001F600", "\u00e9\U0001F600"},
        {"R04\xff", "R04" + r},
        {"\xe2\x82"
         "A",
         r + "A"},                    // truncated 3-byte sequence: one replacement
        {"\xf0\x9f\x98", r},          // truncated at the end
        {"\xed\xa0\x80", r + r + r},  // encoded surrogate
        {"\xc0\xaf", r + r},          // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pellion::models::text::from_utf8_lossy(c.bytes), c.text);
    }
}

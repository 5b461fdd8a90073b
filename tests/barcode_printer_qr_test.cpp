/*
 * Checks how label text becomes a QR code, from the choice of segments through encoding to the
 * grey image. The split is compared both with worked examples and with an exhaustive search that
 * uses the encoder library's own bit count. The encoding cases sit on either side of the 272-bit
 * capacity of version 2 at level L, and the image is checked pixel by pixel against the modules it
 * was drawn from.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tasks/barcode_printer/qr_code.hpp"
#include "tasks/barcode_printer/qr_code_testing.hpp"

using namespace pellion::tasks::barcode_printer;
using qrcodegen::QrSegment;

namespace {

// Spans are byte offsets into data, so it must be the text they were made from. A space separates
// spans, and a space inside a span is kept: "A:K02 4711  B:zz" has two, the first belonging to the
// alphanumeric span.
std::string describe(std::string_view data, const std::vector<QrSpan>& spans) {
    std::string out;
    for (const auto& s : spans) {
        if (!out.empty()) out += ' ';
        out += s.mode == QrMode::Numeric ? "N" : s.mode == QrMode::Alphanumeric ? "A" : "B";
        out += ':';
        out += data.substr(s.begin, s.length);
    }
    return out;
}

bool is_alnum(char c) {
    // These are the 45 characters of the QR alphanumeric set. Lower case is not among them, which
    // is why "r04abc" can only be bytes.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           std::string_view(" $%*+-./:").find(c) != std::string_view::npos;
}

// Exact bit length of the best split, by trying every mode for every byte.
std::size_t brute_force_bits(const std::string& data) {
    std::size_t best = SIZE_MAX;
    // One digit per byte, 0 numeric, 1 alphanumeric, 2 bytes, counted through as a base-3 number.
    // Nine bytes give 19683 combinations, so keep the texts short. Empty text gets one pass with
    // no segments and returns 0.
    std::vector<int> modes(data.size(), 0);
    for (;;) {
        bool valid = true;
        // The loop has to stop at the first bad byte, because a later good one would set valid
        // back to true.
        for (std::size_t i = 0; i < data.size() && valid; ++i) {
            if (modes[i] == 0) valid = data[i] >= '0' && data[i] <= '9';
            if (modes[i] == 1) valid = is_alnum(data[i]);
        }
        if (valid) {
            std::vector<QrSegment> segs;
            for (std::size_t i = 0; i < data.size();) {
                // Neighbours with the same mode share one segment and one header; cutting such a
                // run could only add bits.
                std::size_t j = i;
                while (j < data.size() && modes[j] == modes[i]) ++j;
                const std::string part = data.substr(i, j - i);
                if (modes[i] == 0) segs.push_back(QrSegment::makeNumeric(part.c_str()));
                if (modes[i] == 1) segs.push_back(QrSegment::makeAlphanumeric(part.c_str()));
                if (modes[i] == 2) segs.push_back(QrSegment::makeBytes({part.begin(), part.end()}));
                i = j;
            }
            best = std::min<std::size_t>(best, QrSegment::getTotalBits(segs, kQrVersion));
        }
        // Adds one to the counter: a digit that reaches 3 goes back to 0 and carries into the
        // next. A carry past the last digit means every combination has been tried.
        std::size_t k = 0;
        while (k < modes.size() && ++modes[k] == 3) modes[k++] = 0;
        if (k == modes.size()) break;
    }
    return best;
}

}  // namespace

TEST(QrSegments, ChosenSplits) {
    struct Case {
        std::string text;
        std::string split;
        std::size_t bits;
    };
    // Bits are written as header plus data. At this version a header is 14 bits for numeric, 13
    // for alphanumeric and 12 for bytes. Three digits take 10 bits, a remainder of one or two
    // takes 4 or 7, and two alphanumeric characters take 11, a single one 6. So "abc12" is 52 bits
    // as bytes, but 36 + 21 = 57 when split.
    const std::vector<Case> cases = {
        {"", "", 0},
        {"0123456789", "N:0123456789", 14 + 34},
        {"R04ABC", "A:R04ABC", 13 + 33},
        {"r04abc", "B:r04abc", 12 + 48},
        // Three digits alone do not pay for a second header inside alphanumeric text.
        {"ABC123DEF", "A:ABC123DEF", 13 + 50},
        // Digits at the end of byte text do once there are enough of them.
        {"abcd0123456789012", "B:abcd N:0123456789012", 12 + 32 + 14 + 44},
        {"abc12", "B:abc12", 12 + 40},
        {"ABCDEFGHIJ01234567890123456789", "A:ABCDEFGHIJ N:01234567890123456789",
         13 + 55 + 14 + 67},
        {"K02 4711 zz", "A:K02 4711  B:zz", 13 + 50 + 12 + 16},
        {"\xc3\xa9"
         "12345678901234",
         "B:\xc3\xa9 N:12345678901234", 12 + 16 + 14 + 47},
    };
    for (const auto& c : cases) {
        const auto spans = shortest_segments(c.text);
        EXPECT_EQ(describe(c.text, spans), c.split) << c.text;
        EXPECT_EQ(segments_bit_length(spans), c.bits) << c.text;
    }
}

// Any text whose best split fits must be accepted, so the split must be the shortest there is.
TEST(QrSegments, MatchesExhaustiveSearch) {
    const std::string alphabet = "0123459ABZ :a\xc3";
    // The fixed seed and the plain remainder give the same 400 texts on each run, so a failure can
    // be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        std::string text(1 + rng() % 9, ' ');
        for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
        const auto spans = shortest_segments(text);
        std::size_t covered = 0;
        for (const auto& s : spans) {
            // Each span must start where the last one ended; otherwise a split could look short by
            // leaving bytes out.
            ASSERT_EQ(s.begin, covered);
            covered += s.length;
        }
        ASSERT_EQ(covered, text.size());
        // Lengths are compared, not splits, since two different splits can cost the same.
        EXPECT_EQ(segments_bit_length(spans), brute_force_bits(text)) << describe(text, spans);
    }
}

TEST(QrEncode, FitsVersion2LowOrFailsWithEncoderMessage) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Fits only split: bytes then digits (258 bits), where all bytes would take 524.
    const std::string mixed = "abcd" + std::string(60, '7');
    // The limits are met exactly: 47 Q's are 13 + 23 * 11 + 6 = 272 bits, and mixed with four more
    // digits is 12 + 32 + 14 + 214 = 272. A fifth digit makes it 275.
    const std::vector<Case> cases = {
        {std::string(32, 'q'), ""},
        {std::string(33, 'q'), "Data length = 276 bits, Max capacity = 272 bits"},
        {std::string(47, 'Q'), ""},
        {std::string(48, 'Q'), "Data length = 277 bits, Max capacity = 272 bits"},
        {std::string(77, '8'), ""},
        {std::string(78, '8'), "Data length = 274 bits, Max capacity = 272 bits"},
        {mixed, ""},
        {mixed + "7777", ""},
        {mixed + "77777", "Data length = 275 bits, Max capacity = 272 bits"},
        {"R04", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto qr = encode_label_qr(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(qr) << c.text << ": " << qr.error().one_line();
            EXPECT_EQ(qr->getVersion(), 2);
            EXPECT_EQ(qr->getSize(), 25);
            // Never raised above L, however much room is left.
            EXPECT_EQ(qr->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::LOW);
        } else {
            ASSERT_FALSE(qr) << c.text;
            EXPECT_EQ(qr.error().chain(), std::vector<std::string>{c.error}) << c.text;
        }
    }
}

TEST(QrRaster, EightPixelsPerModuleInsideAWhiteQuietZone) {
    auto qr = encode_label_qr("R04A1B2C3D4E5");
    ASSERT_TRUE(qr);
    // 264 is 8 * (4 + 25 + 4): the 25 modules of version 2 with four white modules on either side.
    const GreyImage image = rasterise(*qr);
    ASSERT_EQ(image.width, 264);
    ASSERT_EQ(image.height, 264);
    ASSERT_EQ(image.samples.size(), 264u * 264u);
    for (int y = 0; y < 264; ++y) {
        for (int x = 0; x < 264; ++x) {
            // Pixel 31 gives 3 - 4 = -1, still margin; 32 gives module 0, 231 gives module 24 and
            // 232 gives 25, margin again.
            const int mx = x / 8 - 4;
            const int my = y / 8 - 4;
            const bool inside = mx >= 0 && my >= 0 && mx < 25 && my < 25;
            const std::uint8_t expected = inside && qr->getModule(mx, my) ? 0 : 255;
            // Samples are row by row with no padding between rows, 0 for a dark module and 255 for
            // white.
            ASSERT_EQ(image.samples[static_cast<std::size_t>(y) * 264 + x], expected)
                << x << "," << y;
        }
    }
}

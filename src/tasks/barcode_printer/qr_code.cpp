#include "tasks/barcode_printer/qr_code.hpp"
#include "tasks/barcode_printer/qr_code_testing.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>

namespace pellion::tasks::barcode_printer {
namespace {

constexpr std::size_t kModes = 3;
constexpr std::size_t kInf = std::numeric_limits<std::size_t>::max() / 2;

// Costs in sixths of a bit, so that 10/3 bits per digit and 11/2 bits per alphanumeric
// character stay whole numbers. A segment's real length is its cost rounded up to whole bits.
constexpr std::array<std::size_t, kModes> kCharCost = {20, 33, 48};
// Mode indicator plus character count field at version 2 (10, 9 and 8 bits).
constexpr std::array<std::size_t, kModes> kHeaderCost = {(4 + 10) * 6, (4 + 9) * 6, (4 + 8) * 6};

bool is_numeric(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool is_alphanumeric(unsigned char c) {
    if (is_numeric(c) || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case ' ':
        case '$':
        case '%':
        case '*':
        case '+':
        case '-':
        case '.':
        case '/':
        case ':':
            return true;
        default:
            return false;
    }
}

bool fits_mode(unsigned char c, std::size_t mode) {
    if (mode == 0) return is_numeric(c);
    if (mode == 1) return is_alphanumeric(c);
    return true;
}

std::size_t round_up_to_bit(std::size_t sixths) {
    return (sixths + 5) / 6 * 6;
}

QrMode to_mode(std::size_t m) {
    return static_cast<QrMode>(m);
}

}  // namespace

std::vector<QrSpan> shortest_segments(std::string_view data) {
    const std::size_t n = data.size();
    if (n == 0) return {};

    // cost[m]: cheapest coding of the bytes so far whose last segment is in mode m, that
    // last segment not yet rounded to whole bits. Comparing unrounded costs is exact: the
    // same continuation adds the same amount to both and rounding up keeps their order.
    std::array<std::size_t, kModes> cost;
    cost.fill(kInf);
    // before[i][m]: the mode of byte i - 1 on the cheapest path with byte i in mode m.
    std::vector<std::array<std::uint8_t, kModes>> before(n);

    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        std::size_t cheapest_prev = 0;
        std::size_t closed = 0;  // cost of the cheapest coding of bytes [0, i), rounded
        if (i > 0) {
            for (std::size_t k = 1; k < kModes; ++k)
                if (cost[k] < cost[cheapest_prev]) cheapest_prev = k;
            closed = round_up_to_bit(cost[cheapest_prev]);
        }
        std::array<std::size_t, kModes> next;
        for (std::size_t m = 0; m < kModes; ++m) {
            next[m] = kInf;
            if (!fits_mode(c, m)) continue;
            // A new segment after the cheapest prefix; continuing the current one wins ties.
            next[m] = closed + kHeaderCost[m] + kCharCost[m];
            before[i][m] = static_cast<std::uint8_t>(cheapest_prev);
            if (i > 0 && cost[m] < kInf && cost[m] + kCharCost[m] <= next[m]) {
                next[m] = cost[m] + kCharCost[m];
                before[i][m] = static_cast<std::uint8_t>(m);
            }
        }
        cost = next;
    }

    std::size_t mode = 0;
    for (std::size_t k = 1; k < kModes; ++k)
        if (cost[k] < cost[mode]) mode = k;

    std::vector<QrSpan> spans;
    std::size_t end = n;
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t prev = before[i][mode];
        if (i == 0 || prev != mode) {
            spans.push_back({to_mode(mode), i, end - i});
            end = i;
            mode = prev;
        }
    }
    return {spans.rbegin(), spans.rend()};
}

std::size_t segments_bit_length(const std::vector<QrSpan>& spans) {
    std::size_t bits = 0;
    for (const auto& s : spans) {
        const auto m = static_cast<std::size_t>(s.mode);
        bits += (kHeaderCost[m] + round_up_to_bit(kCharCost[m] * s.length)) / 6;
    }
    return bits;
}

core::Result<qrcodegen::QrCode> encode_label_qr(std::string_view data) {
    std::vector<qrcodegen::QrSegment> segments;
    for (const auto& s : shortest_segments(data)) {
        const std::string_view part = data.substr(s.begin, s.length);
        switch (s.mode) {
            case QrMode::Numeric:
                segments.push_back(qrcodegen::QrSegment::makeNumeric(std::string(part).c_str()));
                break;
            case QrMode::Alphanumeric:
                segments.push_back(
                    qrcodegen::QrSegment::makeAlphanumeric(std::string(part).c_str()));
                break;
            case QrMode::Byte:
                segments.push_back(qrcodegen::QrSegment::makeBytes(
                    std::vector<std::uint8_t>(part.begin(), part.end())));
                break;
        }
    }
    try {
        // boostEcl must stay off: it would silently raise the level above L.
        return qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::LOW, kQrVersion,
                                                 kQrVersion, -1, false);
    } catch (const qrcodegen::data_too_long& e) {
        return core::fail(e.what());
    }
}

GreyImage rasterise(const qrcodegen::QrCode& qr) {
    const int modules = qr.getSize() + 2 * kQuietZoneModules;
    GreyImage image;
    image.width = image.height = modules * kPixelsPerModule;
    image.samples.assign(static_cast<std::size_t>(image.width) * image.height, 255);
    for (int y = 0; y < qr.getSize(); ++y) {
        for (int x = 0; x < qr.getSize(); ++x) {
            if (!qr.getModule(x, y)) continue;
            const int px = (x + kQuietZoneModules) * kPixelsPerModule;
            const int py = (y + kQuietZoneModules) * kPixelsPerModule;
            for (int row = py; row < py + kPixelsPerModule; ++row) {
                auto* line = image.samples.data() + static_cast<std::size_t>(row) * image.width;
                std::fill(line + px, line + px + kPixelsPerModule, std::uint8_t{0});
            }
        }
    }
    return image;
}

}  // namespace pellion::tasks::barcode_printer

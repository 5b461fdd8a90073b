#pragma once

// The label's QR symbol: always version 2 at level L, with the text split into the mode
// segments that give the shortest bit stream.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

#include "core/error.hpp"

namespace pellion::tasks::barcode_printer {

inline constexpr int kQrVersion = 2;
inline constexpr int kPixelsPerModule = 8;
inline constexpr int kQuietZoneModules = 4;

enum class QrMode { Numeric, Alphanumeric, Byte };

// A run of the input bytes [begin, begin + length) coded in one mode.
struct QrSpan {
    QrMode mode;
    std::size_t begin;
    std::size_t length;
    bool operator==(const QrSpan&) const = default;
};

// The split of `data` into numeric, alphanumeric and byte segments whose bit stream at
// version 2 is shortest. Empty data gives no segments.
std::vector<QrSpan> shortest_segments(std::string_view data);

// Encodes the bytes of `data` exactly as given as a version 2-L symbol. Fails with the
// encoder's message when the data does not fit.
core::Result<qrcodegen::QrCode> encode_label_qr(std::string_view data);

// 8-bit grey raster of a symbol: 8 pixels per module, 4-module quiet zone, dark 0, light 255.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> samples;  // rows top to bottom
};

GreyImage rasterise(const qrcodegen::QrCode& qr);

}  // namespace pellion::tasks::barcode_printer

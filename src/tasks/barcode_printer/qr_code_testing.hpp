#pragma once

// What the QR tests measure besides the symbol itself.

#include <cstddef>
#include <vector>

#include "tasks/barcode_printer/qr_code.hpp"

namespace pellion::tasks::barcode_printer {

// Length in bits of the segments' bit stream at version 2 (headers included).
std::size_t segments_bit_length(const std::vector<QrSpan>& spans);

}  // namespace pellion::tasks::barcode_printer

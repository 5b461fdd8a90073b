#pragma once

// What the scanner's tests look at besides its public operations.

#include <chrono>
#include <filesystem>
#include <optional>

#include "tasks/barcode_scanner/barcode_scanner.hpp"

namespace pellion::tasks::barcode_scanner {

struct BarcodeScannerTesting {
    static core::Task<core::Result<std::filesystem::path>> select_barcode_scanner_path(
        BarcodeScanner& scanner) {
        return scanner.select_barcode_scanner_path();
    }
    // When opening the device last failed with a report; nothing before the first failure.
    static std::optional<std::chrono::steady_clock::time_point> last_open_failure(
        const BarcodeScanner& scanner) {
        return scanner.last_open_failure_;
    }
};

}  // namespace pellion::tasks::barcode_scanner

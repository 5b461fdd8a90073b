#pragma once

// The seam through which tests give the background thread their own scanner device, label
// directory and clocks (see BackgroundConfig::overrides).

#include "background_thread.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

namespace pellion {

struct BackgroundOverrides {
    tasks::BarcodeScannerConfig scanner;
    tasks::barcode_printer::BarcodePrinterConfig printer;
    tasks::barcode_printer::IppTimeouts printer_timeouts;
};

}  // namespace pellion

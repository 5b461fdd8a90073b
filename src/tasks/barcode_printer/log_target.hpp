/*
 * Holds the log target name shared by the label printing code.
 */
#pragma once

namespace pellion::tasks::barcode_printer {

inline constexpr const char* kLogTarget = "pellion::tasks::barcode_printer";

}  // namespace pellion::tasks::barcode_printer

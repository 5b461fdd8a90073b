#pragma once

// The 23 mm square label: a PDF page with the QR symbol of the text and two lines of text.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "models/models.hpp"
#include "tasks/barcode_printer/qr_code.hpp"

namespace pellion::tasks::barcode_printer {

inline constexpr std::string_view kLabelFileName = "orvit_pcb_serial_barcode.pdf";
inline constexpr const char* kLabelTitle = "Orvit PCB Serial Number Barcode";

// TMPDIR when it is set and not empty, /tmp otherwise; read afresh on every call.
std::filesystem::path default_temp_dir();

// The label's PDF document, made in memory: QR symbol, then `Barcode`, then the page. A text
// that is no `Barcode` fails after its symbol was made.
core::Result<std::string> make_label(std::string_view text,
                                     std::chrono::system_clock::time_point created);

// Lays out the page around `image`; returns the PDF document.
core::Result<std::string> render_square_label(const GreyImage& image,
                                              const models::Barcode& barcode,
                                              std::chrono::system_clock::time_point created);

// Writes `document` as the label file `path` (0666 before umask). The label lives in a folder
// every user can write to, so a symbolic link, a non-regular file, a file owned by another
// user or one with further hard links there is refused and left alone, never written through.
// The new file takes the name only once it is complete; on any failure (a full folder) the
// old file stays as it was.
core::Result<void> write_label_file(const std::filesystem::path& path, std::string_view document);

// `make_label`, then `write_label_file`; a failure leaves `path` untouched.
core::Result<void> generate_label(std::string_view text, const std::filesystem::path& path,
                                  std::chrono::system_clock::time_point created);

}  // namespace pellion::tasks::barcode_printer

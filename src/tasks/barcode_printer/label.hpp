#pragma once

// The 23 mm square label: a PDF page with the QR symbol of the text and two lines of text.

#include <chrono>
#include <filesystem>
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

// QR symbol, then `Barcode`, then the PDF written to `path`. A text that is no `Barcode`
// fails after its symbol was made and leaves `path` untouched.
Result<void> generate_label(std::string_view text, const std::filesystem::path& path,
                            std::chrono::system_clock::time_point created);

// Lays out the page around `image` and writes it to `path`.
Result<void> generate_square_label(const GreyImage& image, const models::Barcode& barcode,
                                   const std::filesystem::path& path,
                                   std::chrono::system_clock::time_point created);

// Opens `path` for writing, created (0666 before umask) or truncated. The label lives in a
// directory every user can write to, so a symbolic link, a non-regular file, a file owned by
// another user or one with further hard links is refused rather than written through.
Result<UniqueFd> create_label_file(const std::filesystem::path& path);

}  // namespace pellion::tasks::barcode_printer

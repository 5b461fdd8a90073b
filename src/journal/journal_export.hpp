#pragma once

// The journal's export for the line lead: the assemblies with their label outcomes as CSV.
// Opens the journal read-only, so it works while the station writes.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pellion::journal {

// Inclusive local dates; either end may be open.
struct ExportRange {
    std::optional<std::chrono::year_month_day> since;
    std::optional<std::chrono::year_month_day> until;
    bool operator==(const ExportRange&) const = default;
};

// The words after --export-journal: [--since YYYY-MM-DD] [--until YYYY-MM-DD].
core::Result<ExportRange> parse_export_range(std::span<const std::string_view> words);

// One field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);

// A cell a spreadsheet would take for a formula (it begins with '=', '+', '-', '@', a tab or a
// carriage return) with an apostrophe before it, so it shows as the text it is; any other cell
// unchanged.
std::string inert_cell(std::string_view text);

// A time as local ISO 8601 with the offset: 2024-05-02T14:03:07+02:00.
std::string local_iso8601(std::chrono::system_clock::time_point t);

// Writes the header and one row per pairing in `range`, oldest first, to `out`. Fails when
// the journal is missing or cannot be read. Records the journal's tables do not show yet (the
// station is writing them, or stopped without closing and has not run since) are left out, and
// one line on `notes` says how many.
core::Result<void> export_journal(const std::filesystem::path& dir, const ExportRange& range,
                                  std::FILE* out, std::FILE* notes = stderr);

}  // namespace pellion::journal

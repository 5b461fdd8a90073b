#pragma once

// `pellion --check-settings`: each setting with its value and source, checked against what it
// names now (the print queue answers and takes jobs, the scanner is plugged in).

#include <cstdio>

#include "settings/settings.hpp"

namespace pellion::settings {

// Prints the settings to `out`, and to `err` one line per warning about the settings file and
// one per problem; the exit status: 0 when every setting parses and checks out, else 2.
int check_settings(const Settings& settings, std::FILE* out, std::FILE* err);

// The problem with the print queue at `uri` now, if any: it does not answer, is stopped or
// does not accept jobs.
std::optional<std::string> queue_problem(const std::string& uri);
// The problem with the plant record's database now, if any: it does not answer within 5 s, or
// this station's role may not add its events there.
std::optional<std::string> plant_db_problem(const std::string& conninfo);
// The problem with the scanner now: no entry of `dir` holds `name`.
std::optional<std::string> scanner_problem(const std::filesystem::path& dir,
                                           const std::string& name);

}  // namespace pellion::settings

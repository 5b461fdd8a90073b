#include "settings/settings.hpp"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "companion/base_url.hpp"
#include "tasks/barcode_printer/ipp_print.hpp"

namespace pellion::settings {
namespace {

constexpr const char* kCompanionAccepted = "http://HOST[:PORT]";
constexpr const char* kPrinterAccepted =
    "ipp://HOST[:PORT]/printers/QUEUE or http://HOST[:PORT]/printers/QUEUE";
constexpr const char* kScannerAccepted =
    "a part of the scanner's name under /dev/input/by-id, without '/'";
constexpr const char* kShiftsAccepted =
    "start times HH:MM, comma-separated, in order within one day (e.g. 06:00,14:00,22:00)";
constexpr const char* kSoundAccepted = "on or off";

bool listed(const std::string& names, std::string_view name) {
    std::istringstream words(names);
    for (std::string word; words >> word;)
        if (word == name) return true;
    return false;
}

}  // namespace

std::string_view source_word(Source source) {
    switch (source) {
        case Source::Default:
            return "default";
        case Source::File:
            return "file";
        case Source::Environment:
            return "environment";
    }
    return "default";
}

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

const std::vector<SettingInfo>& setting_infos() {
    static const std::vector<SettingInfo> infos{
        {kCompanionUrl, kDefaultCompanionUrl, "the companion service"},
        {kPrinterUri, kDefaultPrinterUri, "the label printer's print queue"},
        {kScanner, kDefaultScanner, "the barcode scanner: a part of its by-id name"},
        {kShifts, kDefaultShifts, "shift start times (local) for the History tab's counts"},
        {kSound, "on", "sounds on or off while the operator has not chosen"},
        {kLogDir, "log/ beside the program (launcher: ~/.local/state/pellion)",
         "folder of pellion.log"},
        {kStateDir, "$XDG_STATE_HOME/pellion, else ~/.local/state/pellion",
         "folder of the journal, the lock and the sound choice"},
        {kMetricsDir, kDefaultMetricsDir, "folder of pellion.prom for Prometheus (empty: none)"},
        {kScannerDir, kDefaultScannerDir, "folder the scanner is looked for in (tests, diagnosis)"},
        {kStation, "the host name", "this seat's name in the plant record"},
        {kPlantDb, "none (no plant record)",
         "the plant record's PostgreSQL: a libpq connection string or service=NAME"},
    };
    return infos;
}

std::optional<std::string> companion_url_error(std::string_view text) {
    auto parsed = companion::parse_base_url(text);
    if (parsed) return std::nullopt;
    return parsed.error().one_line();
}

std::optional<std::string> printer_uri_error(std::string_view text) {
    if (!text.starts_with("ipp://") && !text.starts_with("http://")) {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::string("not a URI");
        return fmt::format("unknown scheme {:?}", text.substr(0, colon));
    }
    auto client = tasks::barcode_printer::PrinterClient::from_uri(std::string(text));
    if (!client) return client.error().one_line();
    const std::string& resource = client->resource();
    for (std::string_view folder : {"/printers/", "/classes/"}) {
        if (!resource.starts_with(folder)) continue;
        const std::string_view queue = std::string_view(resource).substr(folder.size());
        if (queue.empty()) return std::string("no queue name");
        if (queue.find_first_of("/?# \t") != std::string_view::npos)
            return fmt::format("queue name {:?} holds a '/', '?', '#' or a blank", queue);
        return std::nullopt;
    }
    return fmt::format("path {:?} names no queue", resource);
}

std::optional<std::string> scanner_error(std::string_view text) {
    if (text.empty()) return std::string("empty");
    if (text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return std::string("holds a '/'");
    return std::nullopt;
}

ShiftsParsed parse_shifts(std::string_view text) {
    ShiftsParsed parsed;
    if (text.empty()) return {{}, "empty"};
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view item = text.substr(at, comma - at);
        const bool digits = item.size() == 5 && item[2] == ':' &&
                            std::isdigit(static_cast<unsigned char>(item[0])) &&
                            std::isdigit(static_cast<unsigned char>(item[1])) &&
                            std::isdigit(static_cast<unsigned char>(item[3])) &&
                            std::isdigit(static_cast<unsigned char>(item[4]));
        if (!digits) return {{}, fmt::format("{:?} is not a time HH:MM", item)};
        const int hours = (item[0] - '0') * 10 + (item[1] - '0');
        const int minutes = (item[3] - '0') * 10 + (item[4] - '0');
        if (hours > 23 || minutes > 59) return {{}, fmt::format("{:?} is not a time of day", item)};
        const int start = hours * 60 + minutes;
        if (!parsed.starts.empty() && start <= parsed.starts.back())
            return {{}, fmt::format("{:?} does not come after the time before it", item)};
        parsed.starts.push_back(start);
        at = comma + 1;
    }
    return parsed;
}

namespace {

// The setting `name` with its source; `fallback` when unset.
Setting take(const Environment& env, const std::string& from_file, const char* name,
             const char* fallback) {
    Setting setting{.name = name};
    if (auto value = env(name)) {
        setting.value = std::move(*value);
        setting.source = listed(from_file, name) ? Source::File : Source::Environment;
    } else {
        setting.value = fallback;
    }
    return setting;
}

void check(Setting& setting, std::optional<std::string> error, const char* accepted) {
    if (error) setting.error = fmt::format("{} (accepted: {})", *error, accepted);
}

}  // namespace

Settings read_settings(const Environment& env) {
    const std::string from_file = env(kFromFileVariable).value_or("");
    Settings s;

    s.companion_url_setting = take(env, from_file, kCompanionUrl, kDefaultCompanionUrl);
    check(s.companion_url_setting, companion_url_error(s.companion_url_setting.value),
          kCompanionAccepted);
    if (s.companion_url_setting.ok()) s.companion_url = s.companion_url_setting.value;

    s.printer_uri_setting = take(env, from_file, kPrinterUri, kDefaultPrinterUri);
    check(s.printer_uri_setting, printer_uri_error(s.printer_uri_setting.value), kPrinterAccepted);
    if (s.printer_uri_setting.ok()) s.printer_uri = s.printer_uri_setting.value;

    s.scanner_setting = take(env, from_file, kScanner, kDefaultScanner);
    check(s.scanner_setting, scanner_error(s.scanner_setting.value), kScannerAccepted);
    if (s.scanner_setting.ok()) s.scanner = s.scanner_setting.value;

    s.shifts_setting = take(env, from_file, kShifts, kDefaultShifts);
    ShiftsParsed shifts = parse_shifts(s.shifts_setting.value);
    check(s.shifts_setting,
          shifts.error.empty() ? std::nullopt : std::optional<std::string>(shifts.error),
          kShiftsAccepted);
    if (s.shifts_setting.ok()) s.shifts = std::move(shifts.starts);

    s.sound_setting = take(env, from_file, kSound, "on");
    if (s.sound_setting.value == "on" || s.sound_setting.value == "off") {
        s.sound_on = s.sound_setting.value == "on";
    } else {
        check(s.sound_setting, fmt::format("{:?} is neither", s.sound_setting.value),
              kSoundAccepted);
    }

    // The folders: any text is a path; what is wrong with one shows when it is used.
    s.log_dir_setting = take(env, from_file, kLogDir, "log/ beside the program");
    if (env(kLogDir)) s.log_dir = s.log_dir_setting.value;
    s.state_dir_setting =
        take(env, from_file, kStateDir, "$XDG_STATE_HOME/pellion, else ~/.local/state/pellion");
    if (env(kStateDir)) s.state_dir = s.state_dir_setting.value;
    s.metrics_dir_setting = take(env, from_file, kMetricsDir, kDefaultMetricsDir);
    if (!s.metrics_dir_setting.value.empty()) s.metrics_dir = s.metrics_dir_setting.value;
    s.scanner_dir_setting = take(env, from_file, kScannerDir, kDefaultScannerDir);
    check(s.scanner_dir_setting,
          s.scanner_dir_setting.value.empty() ? std::optional<std::string>("empty") : std::nullopt,
          "a folder");
    s.scanner_dir = s.scanner_dir_setting.value;

    const std::string host = host_name();
    s.station_setting = take(env, from_file, kStation, host.c_str());
    check(s.station_setting, station_name_error(s.station_setting.value),
          "letters, digits, '.', '_' and '-', up to 63, as the plant's database knows the seat");
    if (s.station_setting.ok()) s.station = s.station_setting.value;
    s.plant_db_setting = take(env, from_file, kPlantDb, "");
    if (!s.plant_db_setting.value.empty()) {
        PlantDbChecked plant = check_plant_db(s.plant_db_setting.value);
        check(s.plant_db_setting,
              plant.error.empty() ? std::nullopt : std::optional<std::string>(plant.error),
              "a libpq connection string or service=NAME, without a password (it goes in "
              "~/.pgpass, mode 0600, or a client certificate)");
        if (s.plant_db_setting.ok()) {
            s.plant_db = s.plant_db_setting.value;
        } else {
            // A refused password is named, never shown.
            s.plant_db_setting.value = masked_conninfo(s.plant_db_setting.value);
        }
        s.plant_db_warning = std::move(plant.warning);
    }
    return s;
}

std::vector<const Setting*> Settings::all() const {
    return {&companion_url_setting, &printer_uri_setting, &scanner_setting,   &shifts_setting,
            &sound_setting,         &log_dir_setting,     &state_dir_setting, &metrics_dir_setting,
            &scanner_dir_setting,   &station_setting,     &plant_db_setting};
}

std::vector<const Setting*> Settings::bad() const {
    std::vector<const Setting*> found;
    for (const Setting* each : all())
        if (!each->ok()) found.push_back(each);
    return found;
}

std::string describe(const Setting& setting) {
    return fmt::format("{}={} ({})", setting.name, setting.value, source_word(setting.source));
}

std::string problem_line(const Setting& setting) {
    return fmt::format("{}={:?}: {}", setting.name, setting.value, setting.error);
}

}  // namespace pellion::settings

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
constexpr const char* kFileLineAccepted =
    "NAME=value or export NAME=value; the value bare, in '...' or in \"...\" without $, ` or \\; "
    "then at most a # comment";

// Compares whole words: a search for a substring would find PELLION_SCANNER inside
// PELLION_SCANNER_DIR and name the wrong source.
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

// A variable set to nothing gives an empty string, not nullopt; take() relies on the difference.
// The text is copied because getenv's pointer may not outlast a later change to the environment.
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
        {kLogDir, "log/ beside the program (launcher: the state folder)", "folder of pellion.log"},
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

// As in the other checkers, nullopt means the text is accepted and a string says why it is not.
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
    // Takes a printer class as well as a single queue. "/printers/QL-800" leaves "QL-800" as the
    // queue name; a path under neither folder, such as "/ipp/print", falls through to the last
    // message.
    for (std::string_view folder : {"/printers/", "/classes/"}) {
        if (!resource.starts_with(folder)) continue;
        const std::string_view queue = std::string_view(resource).substr(folder.size());
        if (queue.empty()) return std::string("no queue name");
        // The name must be the last part of the path, so "/printers/QL-800/x" is refused here.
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

// "06:00,14:00,22:00" gives 360, 840 and 1320. Each error return carries an empty list, so a
// caller never gets the times read before the bad one.
ShiftsParsed parse_shifts(std::string_view text) {
    ShiftsParsed parsed;
    if (text.empty()) return {{}, "empty"};
    std::size_t at = 0;
    // With <=, a trailing comma still yields one more, empty item: after "06:00," at is 6, equal
    // to the size, and the empty item is refused as no time. Without a trailing comma, at ends at
    // size + 1 and the loop stops.
    while (at <= text.size()) {
        // find gives npos for the last item; min turns that into the end of the text.
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view item = text.substr(at, comma - at);
        // The form is exact, so "6:00" and " 06:00" are refused. The size test comes first and
        // guards the indexing after it.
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
        // Times must rise strictly, so a repeated time is refused, and so is a list that runs past
        // midnight: in "22:00,06:00", 360 comes after 1320.
        if (!parsed.starts.empty() && start <= parsed.starts.back())
            return {{}, fmt::format("{:?} does not come after the time before it", item)};
        parsed.starts.push_back(start);
        at = comma + 1;
    }
    return parsed;
}

std::vector<FileFinding> parse_file_report(std::string_view report, std::string_view file) {
    std::vector<FileFinding> found;
    for (std::size_t at = 0; at < report.size();) {
        const std::size_t end = std::min(report.find('\n', at), report.size());
        const std::string_view record = report.substr(at, end - at);
        at = end + 1;
        const std::size_t kind_end = record.find('\t');
        const std::size_t name_end = record.find('\t', kind_end + 1);
        const std::size_t line_end = record.find('\t', name_end + 1);
        if (kind_end == std::string_view::npos || name_end == std::string_view::npos ||
            line_end == std::string_view::npos)
            continue;
        const std::string_view kind = record.substr(0, kind_end);
        if (kind != "bad" && kind != "warning") continue;
        const std::string_view name = record.substr(kind_end + 1, name_end - kind_end - 1);
        const std::string_view line = record.substr(name_end + 1, line_end - name_end - 1);
        found.push_back(
            {.bad = kind == "bad",
             .setting = name == "-" ? std::string() : std::string(name),
             .place = line.empty() ? std::string(file) : fmt::format("{}:{}", file, line),
             .text = std::string(record.substr(line_end + 1))});
    }
    return found;
}

namespace {

// What the launcher found in the settings file, taken apart setting by setting.
struct FileReport {
    std::string from_file;
    std::string from_launcher;
    std::vector<FileFinding> findings;
};

// The setting `name` with its source; `fallback` when unset. A bad line of the settings file
// for it makes it a bad setting, unless the environment sets it (which wins over the file).
Setting take(const Environment& env, FileReport& file, const char* name, const char* fallback) {
    Setting setting{.name = name};
    if (auto value = env(name)) {
        setting.value = std::move(*value);
        setting.source = listed(file.from_file, name)       ? Source::File
                         : listed(file.from_launcher, name) ? Source::Default
                                                            : Source::Environment;
    } else {
        setting.value = fallback;
    }
    if (setting.source == Source::Environment) return setting;
    for (auto it = file.findings.begin(); it != file.findings.end(); ++it) {
        if (!it->bad || it->setting != name) continue;
        setting.source = Source::File;
        setting.place = it->place;
        setting.error = fmt::format("{} (accepted: {})", it->text, kFileLineAccepted);
        file.findings.erase(it);
        break;
    }
    return setting;
}

// A setting already bad keeps the reason it has.
void check(Setting& setting, std::optional<std::string> error, const char* accepted) {
    if (error && setting.ok()) setting.error = fmt::format("{} (accepted: {})", *error, accepted);
}

}  // namespace

Settings read_settings(const Environment& env) {
    FileReport from_file{
        env(kFromFileVariable).value_or(""), env(kFromLauncherVariable).value_or(""),
        parse_file_report(env(kSettingsReportVariable).value_or(""),
                          env(kSettingsFileVariable).value_or("the settings file"))};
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
    if (!s.sound_setting.ok()) {
        // The file's line is not taken: the switch keeps its own default.
    } else if (s.sound_setting.value == "on" || s.sound_setting.value == "off") {
        s.sound_on = s.sound_setting.value == "on";
    } else {
        check(s.sound_setting, fmt::format("{:?} is neither", s.sound_setting.value),
              kSoundAccepted);
    }

    // The folders: any text is a path; what is wrong with one shows when it is used. The log
    // and the journal must go somewhere: a bad line for their folder leaves the one the
    // station would take without it, and the log says so.
    s.log_dir_setting = take(env, from_file, kLogDir, "log/ beside the program");
    if (env(kLogDir)) s.log_dir = s.log_dir_setting.value;
    s.state_dir_setting =
        take(env, from_file, kStateDir, "$XDG_STATE_HOME/pellion, else ~/.local/state/pellion");
    if (env(kStateDir)) s.state_dir = s.state_dir_setting.value;
    s.metrics_dir_setting = take(env, from_file, kMetricsDir, kDefaultMetricsDir);
    if (s.metrics_dir_setting.ok() && !s.metrics_dir_setting.value.empty())
        s.metrics_dir = s.metrics_dir_setting.value;
    s.scanner_dir_setting = take(env, from_file, kScannerDir, kDefaultScannerDir);
    check(s.scanner_dir_setting,
          s.scanner_dir_setting.value.empty() ? std::optional<std::string>("empty") : std::nullopt,
          "a folder");
    s.scanner_dir = s.scanner_dir_setting.value;
    s.file_findings = std::move(from_file.findings);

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

std::vector<std::string> Settings::problems() const {
    std::vector<std::string> lines;
    for (const Setting* each : bad()) lines.push_back(problem_line(*each));
    for (const FileFinding& finding : file_findings)
        if (finding.bad) lines.push_back(finding_line(finding));
    return lines;
}

std::string describe(const Setting& setting) {
    if (!setting.place.empty())
        return fmt::format("{} not taken ({}, {})", setting.name, source_word(setting.source),
                           setting.place);
    return fmt::format("{}={} ({})", setting.name, setting.value, source_word(setting.source));
}

std::string problem_line(const Setting& setting) {
    if (!setting.place.empty())
        return fmt::format("{}: bad setting {}: {}", setting.place, setting.name, setting.error);
    return fmt::format("{}={:?}: {}", setting.name, setting.value, setting.error);
}

std::string problem_detail(const Setting& setting) {
    if (!setting.place.empty()) return fmt::format("{}\n{}", setting.place, setting.error);
    return fmt::format("{}={:?}\n{}", setting.name, setting.value, setting.error);
}

std::string finding_line(const FileFinding& finding) {
    if (!finding.bad) return fmt::format("{}: {}", finding.place, finding.text);
    const std::string what = finding.setting.empty()
                                 ? std::string("bad line")
                                 : fmt::format(
                                       "bad setting {} (the environment's value is "
                                       "taken)",
                                       finding.setting);
    return fmt::format("{}: {}: {} (accepted: {})", finding.place, what, finding.text,
                       kFileLineAccepted);
}

}  // namespace pellion::settings

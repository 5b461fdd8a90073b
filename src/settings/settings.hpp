#pragma once

// The station's settings: what a plant may change without a rebuild (its peers' addresses, the
// scanner's name, the shifts, the folders). Read from the environment once at start into one
// value; every part gets its own setting as a constructor parameter. The launcher fills the
// environment from /etc/default/pellion; variables already set win.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellion::settings {

// Where a setting's value came from.
enum class Source { Default, File, Environment };
std::string_view source_word(Source source);

// Reads one environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// The launcher names the variables it took from the settings file here (blank-separated), so
// that the program can tell the file's values from the environment's.
inline constexpr const char* kFromFileVariable = "PELLION_FROM_FILE";
// The variables the launcher set to defaults of its own (PELLION_LOG_DIR), blank-separated.
inline constexpr const char* kFromLauncherVariable = "PELLION_FROM_LAUNCHER";
// The settings file the launcher read, and what it did not take of it: one finding a line,
// "bad" or "warning", the setting it names ("-": none), the line number and the text, separated
// by tabs.
inline constexpr const char* kSettingsFileVariable = "PELLION_SETTINGS_FILE";
inline constexpr const char* kSettingsReportVariable = "PELLION_SETTINGS_REPORT";

// A line of the settings file that the launcher did not take as it stands.
struct FileFinding {
    bool bad = false;       // a bad setting; else a warning
    std::string setting{};  // the setting it names; empty when none
    std::string place{};    // "/etc/default/pellion:7"
    std::string text{};     // what is wrong with it
};
// The launcher's report as findings; a line that is no finding is passed by.
std::vector<FileFinding> parse_file_report(std::string_view report, std::string_view file);

// One setting as read: the text, its source, and why it does not parse (empty when it does).
// A bad line of the settings file names its place there, and the setting has no value.
struct Setting {
    const char* name = "";
    std::string value{};
    Source source = Source::Default;
    std::string error{};
    std::string place{};
    bool ok() const { return error.empty(); }
};

// Every setting, with its default and a line about it, in the order --help lists them.
struct SettingInfo {
    const char* name;
    const char* default_text;  // as --help shows it
    const char* about;
};
const std::vector<SettingInfo>& setting_infos();

inline constexpr const char* kCompanionUrl = "PELLION_COMPANION_URL";
inline constexpr const char* kPrinterUri = "PELLION_PRINTER_URI";
inline constexpr const char* kScanner = "PELLION_SCANNER";
inline constexpr const char* kShifts = "PELLION_SHIFTS";
inline constexpr const char* kSound = "PELLION_SOUND";
inline constexpr const char* kLogDir = "PELLION_LOG_DIR";
inline constexpr const char* kStateDir = "PELLION_STATE_DIR";
inline constexpr const char* kMetricsDir = "PELLION_METRICS_DIR";
inline constexpr const char* kScannerDir = "PELLION_SCANNER_DIR";
inline constexpr const char* kStation = "PELLION_STATION";
inline constexpr const char* kPlantDb = "PELLION_PLANT_DB";

inline constexpr const char* kDefaultCompanionUrl = "http://127.0.0.1:8000";
inline constexpr const char* kDefaultPrinterUri = "http://127.0.0.1:631/printers/QL-800";
inline constexpr const char* kDefaultScanner = "usb-ADESSO_NuScan";
inline constexpr const char* kDefaultShifts = "06:00,14:00,22:00";
inline constexpr const char* kDefaultScannerDir = "/dev/input/by-id";
inline constexpr const char* kDefaultMetricsDir = "/var/lib/prometheus/node-exporter";

// The settings' values, each present only when its setting parses.
struct Settings {
    Setting companion_url_setting{}, printer_uri_setting{}, scanner_setting{}, shifts_setting{},
        sound_setting{}, log_dir_setting{}, state_dir_setting{}, metrics_dir_setting{},
        scanner_dir_setting{}, station_setting{}, plant_db_setting{};

    std::optional<std::string> companion_url{};
    std::optional<std::string> printer_uri{};
    std::optional<std::string> scanner{};
    // Minutes after local midnight, ascending.
    std::optional<std::vector<int>> shifts{};
    std::optional<bool> sound_on{};
    // PELLION_LOG_DIR as set (unset: log/ beside the executable).
    std::optional<std::string> log_dir{};
    // PELLION_STATE_DIR as set (unset or empty: the XDG state folder).
    std::optional<std::string> state_dir{};
    // None: no figures.
    std::optional<std::filesystem::path> metrics_dir{};
    std::filesystem::path scanner_dir{};
    // The plant's name for this seat (default: the host name).
    std::optional<std::string> station{};
    // The plant record's database: a libpq connection string or service=NAME; none when unset
    // or empty (no plant record). A connection without TLS to another host: one warning.
    std::optional<std::string> plant_db{};
    std::string plant_db_warning{};

    // The settings file's lines that are not taken and belong to no setting read from there:
    // bad ones (a line for a setting the environment sets, one that only looks like a setting)
    // and warnings (an unknown name, the same name twice).
    std::vector<FileFinding> file_findings{};

    // Every setting in --help's order.
    std::vector<const Setting*> all() const;
    // The settings that do not parse.
    std::vector<const Setting*> bad() const;
    // One line for each problem, bad settings and bad lines of the file, as --check-settings
    // and the log give them.
    std::vector<std::string> problems() const;
};

Settings read_settings(const Environment& env = process_environment);

// Each check alone, for the table of cases: the value when it parses, else what is wrong and
// what is accepted.
std::optional<std::string> companion_url_error(std::string_view text);
std::optional<std::string> printer_uri_error(std::string_view text);
std::optional<std::string> scanner_error(std::string_view text);
// "07:00,15:00,23:00" as minutes after midnight, or what is wrong.
struct ShiftsParsed {
    std::vector<int> starts;
    std::string error;
};
ShiftsParsed parse_shifts(std::string_view text);

// The plant record's settings. A password in the connection string is refused: the settings
// file is every account's to read; passwords go in ~/.pgpass (0600) or a client certificate.
std::optional<std::string> station_name_error(std::string_view text);
std::string host_name();
struct PlantDbChecked {
    std::string error{};
    std::string warning{};
};
PlantDbChecked check_plant_db(std::string_view text);
// The connection string with any password replaced by ***, for every line that shows it.
std::string masked_conninfo(std::string_view text);

// "PELLION_PRINTER_URI=ipp://… (file)"; for a bad line of the file
// "PELLION_PRINTER_URI not taken (file, /etc/default/pellion:7)".
std::string describe(const Setting& setting);
// "PELLION_PRINTER_URI='ftp://x': unsupported scheme `ftp` (accepted: …)", or for a bad line
// "/etc/default/pellion:7: bad setting PELLION_PRINTER_URI: not NAME=value: "…" (accepted: …)".
std::string problem_line(const Setting& setting);
// What the health line's hover says of a bad setting: its value or its place, then why.
std::string problem_detail(const Setting& setting);
// "/etc/default/pellion:9: unknown setting PATH, ignored".
std::string finding_line(const FileFinding& finding);

}  // namespace pellion::settings

// The station's settings: what each value makes of its setting, where a value came from, and
// --check-settings against a real print server and a scanner folder.

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "settings/settings_check.hpp"

#include "support/files.hpp"
#include "support/private_cupsd.hpp"
#include "support/temp_dir.hpp"

namespace pellion::settings {
namespace {

namespace support = pellion::testing;
using Variables = std::map<std::string, std::string>;

// Builds a lookup over a fixed map in place of the process environment, so tests cannot disturb
// each other. A variable that is missing gives no value, while one set to "" gives an empty
// string; the settings treat the two differently. The map is moved into the function, which can
// then outlive the argument.
Environment environment(Variables variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

const Setting& setting_named(const Settings& s, std::string_view name) {
    for (const Setting* each : s.all())
        if (each->name == name) return *each;
    // A misspelt name ends the test with a clear message instead of a reference to nothing.
    throw std::runtime_error("no setting " + std::string(name));
}

// The value is what the variable is set to; the reason is ignored when the value parses, so those
// rows leave it empty.
struct ValueCase {
    const char* variable;
    const char* value;
    bool parses;
    const char* reason;  // a part of the problem line, for a value that does not parse
};

class SettingValues : public ::testing::TestWithParam<ValueCase> {};

// A value that does not parse leaves its typed value empty (never the default) and says which
// setting, which value and what is accepted.
TEST_P(SettingValues, ParseOrSayWhatIsAccepted) {
    const ValueCase& c = GetParam();
    // Just one variable is given and the others take their defaults, so a bad value must be the
    // single entry in bad().
    const Settings s = read_settings(environment({{c.variable, c.value}}));
    const Setting& setting = setting_named(s, c.variable);
    EXPECT_EQ(setting.value, c.value);
    EXPECT_EQ(setting.source, Source::Environment);
    EXPECT_EQ(setting.ok(), c.parses) << setting.error;
    const std::string variable = c.variable;
    // Picks the typed value that belongs to the variable. The last branch takes whatever is left,
    // which for this table is the sound setting; another variable in the table needs a branch of
    // its own.
    const bool typed = variable == kCompanionUrl ? s.companion_url.has_value()
                       : variable == kPrinterUri ? s.printer_uri.has_value()
                       : variable == kScanner    ? s.scanner.has_value()
                       : variable == kShifts     ? s.shifts.has_value()
                                                 : s.sound_on.has_value();
    EXPECT_EQ(typed, c.parses);
    if (c.parses) {
        EXPECT_TRUE(s.bad().empty());
        return;
    }
    ASSERT_EQ(s.bad().size(), 1u);
    const std::string line = problem_line(setting);
    // The line quotes the value as it was given, so an empty one is still visible as "".
    EXPECT_NE(line.find(variable + "=\"" + c.value + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_NE(line.find("accepted: "), std::string::npos) << line;
}

// An empty value is an error for each setting tried with one here; it does not bring back the
// default. Shift starts need two-digit hours and must strictly rise, so 07:00,07:00 fails, and a
// trailing comma leaves an empty last time. A single start is enough. The scanner is a name inside
// a folder and the queue a single path segment, so a slash is refused in both.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingValues,
    ::testing::Values(
        ValueCase{kCompanionUrl, "http://127.0.0.1:8001", true, ""},
        ValueCase{kCompanionUrl, "http://companion.local", true, ""},
        ValueCase{kCompanionUrl, "http//127.0.0.1:8000", false, "Invalid base URL"},
        ValueCase{kCompanionUrl, "https://127.0.0.1:8000", false, "not plain http"},
        ValueCase{kCompanionUrl, "", false, "Invalid base URL"},
        ValueCase{kCompanionUrl, "http://127.0.0.1:99999", false, "invalid port"},
        ValueCase{kPrinterUri, "ipp://127.0.0.1:631/printers/QL-800-2", true, ""},
        ValueCase{kPrinterUri, "http://print.local/printers/Labels", true, ""},
        ValueCase{kPrinterUri, "ftp://127.0.0.1/printers/QL-800", false, "unknown scheme \"ftp\""},
        ValueCase{kPrinterUri, "127.0.0.1:631/printers/QL-800", false, "unknown scheme"},
        ValueCase{kPrinterUri, "", false, "not a URI"},
        ValueCase{kPrinterUri, "ipp://127.0.0.1:631/printers/QL/800", false, "holds a '/'"},
        ValueCase{kPrinterUri, "ipp://127.0.0.1:631/printers/", false, "no queue name"},
        ValueCase{kPrinterUri, "ipp://127.0.0.1:631/jobs/3", false, "names no queue"},
        ValueCase{kScanner, "usb-Honeywell_Voyager", true, ""},
        ValueCase{kScanner, "", false, "empty"},
        ValueCase{kScanner, "../usb-Honeywell", false, "holds a '/'"},
        ValueCase{kShifts, "07:00,15:00,23:00", true, ""}, ValueCase{kShifts, "06:30", true, ""},
        ValueCase{kShifts, "14:00,06:00,22:00", false, "does not come after"},
        ValueCase{kShifts, "07:00,07:00", false, "does not come after"},
        ValueCase{kShifts, "7:00,15:00", false, "is not a time HH:MM"},
        ValueCase{kShifts, "07:00,24:00", false, "not a time of day"},
        ValueCase{kShifts, "07:00,", false, "is not a time HH:MM"},
        ValueCase{kShifts, "", false, "empty"}, ValueCase{kSound, "off", true, ""},
        ValueCase{kSound, "no", false, "is neither"}));

TEST(Settings, DefaultsAreTheStationsOwnAndEveryValueSaysWhereItCameFrom) {
    const Settings defaults = read_settings(environment({}));
    EXPECT_TRUE(defaults.bad().empty());
    // Comparing the optional with a plain value also fails when it is empty, so no separate
    // has_value check is needed.
    EXPECT_EQ(defaults.companion_url, "http://127.0.0.1:8000");
    EXPECT_EQ(defaults.printer_uri, "http://127.0.0.1:631/printers/QL-800");
    EXPECT_EQ(defaults.scanner, "usb-ADESSO_NuScan");
    EXPECT_EQ(defaults.shifts, (std::vector<int>{6 * 60, 14 * 60, 22 * 60}));
    EXPECT_EQ(defaults.sound_on, true);
    EXPECT_EQ(defaults.metrics_dir, std::filesystem::path("/var/lib/prometheus/node-exporter"));
    EXPECT_EQ(defaults.scanner_dir, std::filesystem::path("/dev/input/by-id"));
    EXPECT_EQ(defaults.log_dir, std::nullopt);
    for (const Setting* each : defaults.all()) EXPECT_EQ(each->source, Source::Default);
    // Every setting --help lists is read, and the other way round.
    ASSERT_EQ(setting_infos().size(), defaults.all().size());
    for (std::size_t i = 0; i < setting_infos().size(); ++i)
        EXPECT_STREQ(setting_infos()[i].name, defaults.all()[i]->name);

    // Values set by hand and values loaded from the settings file arrive through the same lookup.
    // The extra variable names those that came from the file, here the shifts, so the printer
    // address counts as coming from the environment.
    const Settings given = read_settings(environment({{kShifts, "07:00,15:00,23:00"},
                                                      {kPrinterUri, "ipp://h/printers/Q"},
                                                      {kMetricsDir, ""},
                                                      {kLogDir, ""},
                                                      {kFromFileVariable, "PELLION_SHIFTS"}}));
    EXPECT_EQ(given.shifts_setting.source, Source::File);
    EXPECT_EQ(given.printer_uri_setting.source, Source::Environment);
    EXPECT_EQ(given.companion_url_setting.source, Source::Default);
    EXPECT_EQ(describe(given.shifts_setting), "PELLION_SHIFTS=07:00,15:00,23:00 (file)");
    EXPECT_EQ(given.metrics_dir, std::nullopt) << "empty: no figures";
    // An empty log folder is a value and differs from the default, where no folder is given at
    // all.
    EXPECT_EQ(given.log_dir, "") << "empty: the working folder";
}

// The launcher's report of the settings file: a bad line makes its setting bad with the file's
// place and leaves its peer off (never the default in its stead); the folders the log and the
// figures need keep the launcher's value or none; a line for a setting the environment sets, and
// a line that names none, stay problems of the file; warnings are no problems.
TEST(Settings, BadLinesOfTheFileAreBadSettingsWithTheirPlace) {
    const Settings s = read_settings(environment({
        {kSettingsFileVariable, "/etc/default/pellion"},
        {kSettingsReportVariable,
         "bad\tPELLION_PRINTER_URI\t3\tnot NAME=value: \"PELLION_PRINTER_URI = "
         "ipp://h/printers/Q\"\n"
         "bad\tPELLION_METRICS_DIR\t4\tno closing quote: \"PELLION_METRICS_DIR='/x\"\n"
         "bad\tPELLION_LOG_DIR\t5\ta value of 5000 bytes (at most 4096)\n"
         "bad\tPELLION_SOUND\t6\tnot NAME=value: \"PELLION_SOUND = on\"\n"
         "bad\t-\t7\tnot NAME=value: \"FOO = bar\"\n"
         "warning\tPELLION_SHIFTS\t9\tPELLION_SHIFTS is also set on line 8: line 9 is taken\n"
         "garbage without tabs"},
        {kFromLauncherVariable, "PELLION_LOG_DIR"},
        {kLogDir, "/home/op/.local/state/pellion"},
        {kSound, "off"},
        {kShifts, "07:00"},
        {kFromFileVariable, "PELLION_SHIFTS"},
    }));
    EXPECT_EQ(s.printer_uri, std::nullopt);
    EXPECT_EQ(s.printer_uri_setting.source, Source::File);
    EXPECT_EQ(s.printer_uri_setting.place, "/etc/default/pellion:3");
    EXPECT_EQ(describe(s.printer_uri_setting),
              "PELLION_PRINTER_URI not taken (file, /etc/default/pellion:3)");
    EXPECT_EQ(
        problem_line(s.printer_uri_setting)
            .rfind("/etc/default/pellion:3: bad setting PELLION_PRINTER_URI: not NAME=value: "
                   "\"PELLION_PRINTER_URI = ipp://h/printers/Q\" (accepted: NAME=value or export",
                   0),
        0u)
        << problem_line(s.printer_uri_setting);
    EXPECT_EQ(s.metrics_dir, std::nullopt) << "no figures rather than the default folder";
    EXPECT_EQ(s.log_dir, "/home/op/.local/state/pellion") << "the log still goes somewhere";
    EXPECT_FALSE(s.log_dir_setting.ok());
    EXPECT_EQ(s.sound_on, false) << "the environment's value wins over the file";
    EXPECT_TRUE(s.sound_setting.ok());
    EXPECT_EQ(s.shifts, (std::vector<int>{7 * 60}));
    EXPECT_EQ(s.bad().size(), 3u);
    ASSERT_EQ(s.file_findings.size(), 3u);
    const std::vector<std::string> problems = s.problems();
    ASSERT_EQ(problems.size(), 5u);
    EXPECT_EQ(problems[3].rfind("/etc/default/pellion:6: bad setting PELLION_SOUND (the "
                                "environment's value is taken): not NAME=value",
                                0),
              0u)
        << problems[3];
    EXPECT_EQ(problems[4].rfind("/etc/default/pellion:7: bad line: not NAME=value", 0), 0u)
        << problems[4];
    EXPECT_EQ(finding_line(s.file_findings[2]),
              "/etc/default/pellion:9: PELLION_SHIFTS is also set on line 8: line 9 is taken");
}

// --check-settings against a private print server with a queue of another name, and a scanner
// folder: each problem is one line naming the setting and its value, and the status says it.
class CheckSettings : public ::testing::Test {
  protected:
    // The body runs once the members are built, so the folder exists and the print server object
    // is ready for its queue. An empty file will do as a scanner, since the check here goes by the
    // entry's name.
    CheckSettings() {
        cupsd.add_raw_queue("QL-800-2");
        std::filesystem::create_directories(dir / "by-id");
        support::write_file(dir / "by-id" / "usb-Honeywell_Voyager_1200g-event-kbd", "");
    }

    // The exit status, with the report's two streams.
    int check(Variables variables) {
        // emplace does not overwrite, so a test that passes its own scanner folder keeps it.
        variables.emplace(kScannerDir, (dir / "by-id").string());
        // Real streams are needed because check_settings takes FILE pointers. These locals hide
        // the members of the same name, hence the this-> further down. A temporary file vanishes
        // when it is closed.
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int status = check_settings(read_settings(environment(variables)), out, err);
        this->out = contents(out);
        this->err = contents(err);
        return status;
    }
    // Reads the stream from its start and closes it, so it may be called once per file.
    static std::string contents(std::FILE* file) {
        std::rewind(file);
        std::string text;
        // The character is kept as an int so that EOF stays distinct from a byte of value 255.
        for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
        std::fclose(file);
        return text;
    }

    support::TempDir dir;
    support::PrivateCupsd cupsd{false};
    std::string out, err;
};

TEST_F(CheckSettings, AQueueThatAnswersAndTakesJobsAndAScannerPluggedInCheckOut) {
    // The scanner value need not be the full entry name: "Voyager" is found inside the name of the
    // file made by the fixture. The fixture starts no companion, and status 0 is expected all the
    // same.
    EXPECT_EQ(check({{kPrinterUri, cupsd.printer_uri("QL-800-2")}, {kScanner, "Voyager"}}), 0)
        << err;
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("PELLION_PRINTER_URI=" + cupsd.printer_uri("QL-800-2") + " (environment)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("PELLION_COMPANION_URL=http://127.0.0.1:8000 (default)"), std::string::npos);
}

TEST_F(CheckSettings, EachProblemIsOneLineAndTheStatusTwo) {
    // The queue still exists and answers but takes no jobs, which has to be reported differently
    // from a queue that is not there.
    cupsd.reject_jobs("QL-800-2");
    EXPECT_EQ(check({{kPrinterUri, cupsd.printer_uri("QL-800-2")},
                     {kScanner, "usb-ADESSO_NuScan"},
                     {kShifts, "22:00,06:00"}}),
              2);
    EXPECT_NE(err.find("PELLION_PRINTER_URI=\"" + cupsd.printer_uri("QL-800-2") +
                       "\": the queue does not accept jobs\n"),
              std::string::npos)
        << err;
    // The text is cut before the folder, whose path differs from run to run.
    EXPECT_NE(err.find("PELLION_SCANNER=\"usb-ADESSO_NuScan\": no entry of "), std::string::npos)
        << err;
    EXPECT_NE(err.find("PELLION_SHIFTS=\"22:00,06:00\": "), std::string::npos) << err;
    // Three bad settings give three lines but the status stays 2: it marks that there are problems
    // and does not count them. A problem spread over two lines would break this count.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;

    // A queue the server does not have.
    EXPECT_EQ(check({{kPrinterUri, cupsd.printer_uri("QL-800")}, {kScanner, "Voyager"}}), 2);
    EXPECT_NE(err.find("PELLION_PRINTER_URI=\"" + cupsd.printer_uri("QL-800") +
                       "\": the print server does not answer"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace pellion::settings

// Settings files as administrators write them, through the real launcher and the real
// `pellion --check-settings`: each line is taken with its value, or named as a bad setting with
// its file and line and the exit status 2; nothing in the file is ever run.

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/launcher.hpp"
#include "support/private_cupsd.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace support = pellion::testing;

namespace {

struct FileCase {
    const char* name;
    // The file; {queue} stands for the private print server's second queue, {dir} for the
    // test's folder.
    std::string text;
    int status;
    // Lines of --check-settings' output on stdout ("PELLION_SOUND=off (file)") or on stderr,
    // each a part of one line.
    std::vector<std::string> out;
    std::vector<std::string> err;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class LauncherSettings : public ::testing::TestWithParam<FileCase> {
  protected:
    static void SetUpTestSuite() {
        cupsd_ = std::make_unique<support::PrivateCupsd>(false);
        cupsd_->add_raw_queue("QL-800-2");
    }
    static void TearDownTestSuite() { cupsd_.reset(); }

    LauncherSettings() {
        // The default scanner's entry, so that a file that leaves it checks out.
        fs::create_directories(dir / "input");
        support::write_file(dir / "input" / "usb-ADESSO_NuScan-event-kbd", "");
        launcher = support::write_launcher(dir.path(), PELLION_BINARY);
    }

    std::string expand(std::string text) const {
        for (auto [from, to] :
             {std::pair<std::string, std::string>{"{queue}", cupsd_->printer_uri("QL-800-2")},
              {"{dir}", dir.path().string()}}) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
                text.replace(at, from.size(), to);
        }
        return text;
    }

    // `pellion-launch --check-settings` with `text` as its settings file; the exit status.
    std::optional<int> check(const std::string& text,
                             std::map<std::string, std::optional<std::string>> env = {}) {
        support::write_file(dir / "settings", text);
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The private print server, unless the file names the queue: never the machine's.
        if (lower.find("pellion_printer_uri") == std::string::npos)
            env.try_emplace("PELLION_PRINTER_URI", cupsd_->printer_uri("QL-800-2"));
        for (const char* name :
             {"PELLION_COMPANION_URL", "PELLION_PRINTER_URI", "PELLION_SCANNER", "PELLION_SHIFTS",
              "PELLION_SOUND", "PELLION_LOG_DIR", "PELLION_METRICS_DIR", "PELLION_FROM_FILE"})
            env.try_emplace(name, std::nullopt);
        env["PELLION_SETTINGS_FILE"] = (dir / "settings").string();
        env["PELLION_SCANNER_DIR"] = (dir / "input").string();
        // The launcher ends in our program by exec: it keeps the preload the test runs with.
        if (const char* preload = std::getenv("LD_PRELOAD")) env["LD_PRELOAD"] = preload;
        fs::create_directories(dir / "run");
        support::ChildProcess launch("/bin/sh", env, dir / "run",
                                     {launcher.string(), "--check-settings"});
        auto status = launch.wait_for_exit(60s);
        out = launch.stdout_text();
        err = launch.stderr_text();
        return status;
    }

    static std::unique_ptr<support::PrivateCupsd> cupsd_;
    support::TempDir dir;
    fs::path launcher;
    std::string out, err;
};

std::unique_ptr<support::PrivateCupsd> LauncherSettings::cupsd_;

// Each case: the status, and every line it names on its own line of the output.
TEST_P(LauncherSettings, TakesTheValueOrNamesTheBadSetting) {
    const FileCase& c = GetParam();
    EXPECT_EQ(check(expand(c.text)), std::optional<int>(c.status)) << out << err;
    auto has_line = [](const std::string& text, const std::string& part) {
        for (const std::string& line : support::lines_of(text))
            if (line.find(part) != std::string::npos) return true;
        return false;
    };
    for (const std::string& part : c.out)
        EXPECT_TRUE(has_line(out, expand(part))) << part << "\n" << out;
    for (const std::string& part : c.err)
        EXPECT_TRUE(has_line(err, expand(part))) << part << "\n" << err;
    EXPECT_FALSE(fs::exists(dir / "ran")) << "a command of the file was run";
    if (c.status == 0) {
        EXPECT_EQ(err.find("bad "), std::string::npos) << err;
    }
}

const std::string kSettings = "/settings:";

INSTANTIATE_TEST_SUITE_P(
    Table, LauncherSettings,
    ::testing::Values(
        FileCase{"Plain",
                 "PELLION_SHIFTS=07:00,15:00,23:00\n",
                 0,
                 {"PELLION_SHIFTS=07:00,15:00,23:00 (file)"},
                 {}},
        FileCase{"Export",
                 "# the second label printer\nexport PELLION_PRINTER_URI={queue}\n",
                 0,
                 {"PELLION_PRINTER_URI={queue} (file)", "All settings check out."},
                 {}},
        FileCase{"Quotes",
                 "PELLION_SHIFTS=\"07:00,15:00\"\nPELLION_SOUND='off'\n",
                 0,
                 {"PELLION_SHIFTS=07:00,15:00 (file)", "PELLION_SOUND=off (file)"},
                 {}},
        FileCase{"TrailingComment",
                 "PELLION_SOUND=off  # a quiet hall\nPELLION_SHIFTS='07:00' # early\n",
                 0,
                 {"PELLION_SOUND=off (file)", "PELLION_SHIFTS=07:00 (file)"},
                 {}},
        FileCase{"CrLf",
                 "PELLION_SHIFTS=07:00,15:00\r\nPELLION_SOUND=\"off\"\r\n",
                 0,
                 {"PELLION_SHIFTS=07:00,15:00 (file)", "PELLION_SOUND=off (file)"},
                 {}},
        FileCase{"ByteOrderMark",
                 "\xEF\xBB\xBFPELLION_SHIFTS=07:00\n",
                 0,
                 {"PELLION_SHIFTS=07:00 (file)"},
                 {}},
        FileCase{"DuplicatesTheLastWins",
                 "PELLION_SHIFTS=06:00\nPELLION_SOUND=off\nPELLION_SHIFTS=07:00\n",
                 0,
                 {"PELLION_SHIFTS=07:00 (file)"},
                 {"pellion: warning: {dir}" + kSettings +
                  "3: PELLION_SHIFTS is also set on line 1: line 3 is taken"}},
        FileCase{"BlanksAroundTheEquals",
                 "PELLION_SOUND=off\nPELLION_SHIFTS = 07:00\n",
                 2,
                 {"PELLION_SHIFTS not taken (file, {dir}" + kSettings + "2)",
                  "PELLION_SOUND=off (file)"},
                 {"{dir}" + kSettings +
                  "2: bad setting PELLION_SHIFTS: not NAME=value: \"PELLION_SHIFTS = 07:00\" "
                  "(accepted: NAME=value or export NAME=value"}},
        FileCase{"LowerCaseName",
                 "pellion_printer_uri={queue}\n",
                 2,
                 {"PELLION_PRINTER_URI not taken (file, {dir}" + kSettings + "1)"},
                 {"{dir}" + kSettings +
                  "1: bad setting PELLION_PRINTER_URI: the name is not in capitals"}},
        FileCase{"OverLongValue",
                 "PELLION_SCANNER=" + std::string(5000, 'x') + "\n",
                 2,
                 {"PELLION_SCANNER not taken (file, {dir}" + kSettings + "1)"},
                 {"1: bad setting PELLION_SCANNER: a value of 5000 bytes (at most 4096)"}},
        // Beyond what exec takes: a bad setting, not a launcher that fails with status 126.
        FileCase{"ValueBeyondTheExecLimit",
                 "PELLION_COMPANION_URL=http://" + std::string(200 * 1024, 'x') + "\n",
                 2,
                 {"PELLION_COMPANION_URL not taken (file, {dir}" + kSettings + "1)"},
                 {"1: bad setting PELLION_COMPANION_URL: a line of 204829 bytes"}},
        FileCase{"LinesThatTryToRunACommand",
                 "PELLION_SCANNER=$(touch {dir}/ran)\n"
                 "PELLION_SHIFTS=`touch {dir}/ran`\n"
                 "PELLION_COMPANION_URL=http://127.0.0.1:8001; touch {dir}/ran\n"
                 "PELLION_SOUND=\"$(touch {dir}/ran)\"\n"
                 "touch {dir}/ran\n",
                 2,
                 {"PELLION_SCANNER not taken", "PELLION_SHIFTS not taken",
                  "PELLION_COMPANION_URL not taken", "PELLION_SOUND not taken"},
                 {kSettings + "1: bad setting PELLION_SCANNER: a character the shell",
                  kSettings + "2: bad setting PELLION_SHIFTS: a character the shell",
                  kSettings + "3: bad setting PELLION_COMPANION_URL: a character the shell",
                  kSettings + "4: bad setting PELLION_SOUND: a $, ` or \\ in \"...\"",
                  "pellion: warning: {dir}" + kSettings + "5: not a setting, ignored"}},
        FileCase{"UnknownNameIsOneWarning",
                 "PELLION_PRINTER=ipp://x/printers/Q\nPATH=/nowhere\n",
                 0,
                 {"All settings check out."},
                 {kSettings + "1: unknown setting PELLION_PRINTER, ignored",
                  kSettings + "2: unknown setting PATH, ignored"}},
        FileCase{"ALineThatLooksLikeASetting",
                 "PELLION_PRINTR_URI = ipp://x/printers/Q\n",
                 2,
                 {},
                 {kSettings + "1: bad line: not NAME=value"}}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// The launcher's own default for the log's folder is the state folder, also when the file sets
// it, and --check-settings calls it the default.
TEST_F(LauncherSettings, TheLogFolderFollowsTheStateFolder) {
    EXPECT_EQ(check("", {{"PELLION_STATE_DIR", (dir / "state").string()}}), std::optional<int>(0))
        << err;
    EXPECT_NE(out.find("PELLION_LOG_DIR=" + (dir / "state").string() + " (default)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(check("PELLION_STATE_DIR=" + (dir / "plant").string() + "\n",
                    {{"PELLION_STATE_DIR", std::nullopt}}),
              std::optional<int>(0))
        << err;
    EXPECT_NE(out.find("PELLION_LOG_DIR=" + (dir / "plant").string() + " (default)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("PELLION_STATE_DIR=" + (dir / "plant").string() + " (file)\n"),
              std::string::npos)
        << out;
    // Without a state folder: the operator's XDG one.
    EXPECT_EQ(check("", {{"PELLION_STATE_DIR", std::nullopt},
                         {"XDG_STATE_HOME", (dir / "xdg").string()}}),
              std::optional<int>(0))
        << err;
    EXPECT_NE(out.find("PELLION_LOG_DIR=" + (dir / "xdg").string() + "/pellion (default)\n"),
              std::string::npos)
        << out;
}

// The environment wins over the file, also over a bad line of it, which is still named.
TEST_F(LauncherSettings, TheEnvironmentWinsAndABadLineIsStillNamed) {
    EXPECT_EQ(check("PELLION_SOUND=off\nPELLION_SHIFTS = 07:00\n",
                    {{"PELLION_SOUND", "on"}, {"PELLION_SHIFTS", "08:00"}}),
              std::optional<int>(2));
    EXPECT_NE(out.find("PELLION_SOUND=on (environment)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PELLION_SHIFTS=08:00 (environment)\n"), std::string::npos) << out;
    EXPECT_NE(
        err.find(kSettings + "2: bad setting PELLION_SHIFTS (the environment's value is taken): "),
        std::string::npos)
        << err;
}

}  // namespace

// What the operator hears: the whole background runtime against a loopback companion service
// and print server, a scripted scanner and a real sound server of the test's own (a private
// pulseaudio with a null sink, its monitor recorded). Each outcome is heard as its sound; a
// station without a sound server runs as before with one INFO line; and the real program in a
// window plays the look and done sounds, and its speaker button silences it across a restart.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sound/sound_player.hpp"

#include "support/fake_ipp_server.hpp"
#include "support/fifo_scanner.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/process.hpp"
#include "support/shell.hpp"
#include "support/sound_server.hpp"
#include "support/station_rig.hpp"
#include "support/temp_dir.hpp"

#include "support/product_buttons.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

constexpr const char* kBoard = "12a34b56789";   // maps to R07ABCDEFGHIJ
constexpr const char* kBattery = "jb12c34567";  // made in 2024
constexpr const char* kMissingLine = "INFO|pellion::sound|No sound server";

struct Peers {
    support::FakeIppServer& printer;
    support::RefusingPort& refusing;
};

struct OutcomeCase {
    std::string name;
    std::string expected;
    // The print server: the accepting one, or a port that refuses.
    bool printer_refuses = false;
    bool companion_unreachable = false;
    // How many sounds the outcome plays (the labels that fail cut the done sound).
    int sounds = 1;
    std::function<void(support::StationRig&)> act;
};

void select_ring(support::StationRig& station, std::uint8_t size) {
    station.handle().set_product_selection(models::ProductId::ring(size));
}

void assemble(support::StationRig& station) {
    select_ring(station, 7);
    station.device.type(kBoard);
    station.device.type(kBattery);
}

}  // namespace

TEST(StationSounds, EachOutcomeIsHeardAsItsSound) {
    support::LogCapture logs;
    support::PrivateSoundServer server;
    support::FakeIppServer printer;
    support::RefusingPort refusing;
    const std::vector<OutcomeCase> cases = {
        {"assembly", "done", false, false, 1, assemble},
        {"wrong product", "look", false, false, 1,
         [](support::StationRig& s) {
             select_ring(s, 8);
             s.device.type(kBoard);
             s.device.type(kBattery);
         }},
        {"outdated battery", "look", false, false, 1,
         [](support::StationRig& s) {
             select_ring(s, 7);
             s.device.type("ib12c34567");  // made in 2023
         }},
        {"invalid barcode", "look", false, false, 1,
         [](support::StationRig& s) { s.device.type("hello"); }},
        {"refused report", "failure", false, false, 1,
         [](support::StationRig& s) {
             s.companion.status = 500;
             assemble(s);
         }},
        {"unreachable companion", "failure", false, true, 1,
         [](support::StationRig& s) {
             select_ring(s, 7);
             s.device.type(kBoard);
         }},
        {"failed labels", "failure", true, false, 2, assemble},
        {"scanner unplugged", "failure", false, false, 1,
         [](support::StationRig& s) {
             ASSERT_TRUE(support::eventually(
                 [&] {
                     return s.handle().get_station_health().scanner.state ==
                            models::PeerState::Ready;
                 },
                 5s));
             s.device.unplug();
         }},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> played{0};
        support::StationRig station{
            {.runs = support::RigPart::Runtime,
             .companion_url = c.companion_unreachable ? refusing.base_url() : std::string(),
             .print_server_port = c.printer_refuses ? 0 : printer.port(),
             .override_peers = [&](background_thread::BackgroundOverrides& o) {
                 o.sound.server = server.address();
                 o.sound.played = [&](models::Sound) { ++played; };
             }}};
        station.companion.answer_mapping(404, "");
        station.companion.map("12A34B56789", "R07ABCDEFGHIJ");
        auto recording = server.record();
        c.act(station);
        ASSERT_TRUE(support::eventually([&] { return played.load() >= c.sounds; }, 8s))
            << played.load() << " sounds played";
        std::this_thread::sleep_for(900ms);
        const support::Heard heard = recording->stop();
        // The failed labels' failure cuts their done sound: what is heard last is the failure.
        support::Heard last = heard;
        if (c.sounds > 1 && heard.bursts.size() > 1)
            last.bursts.erase(last.bursts.begin(), last.bursts.end() - 1);
        EXPECT_EQ(last.sound(), c.expected) << heard.describe();
        EXPECT_EQ(played.load(), c.sounds);
    }
    EXPECT_EQ(logs->count_containing(kMissingLine), 0u);
}

// No sound server at all: the station works as before, and says so once.
TEST(StationSounds, WithoutASoundServerTheStationRunsAndSaysSoOnce) {
    support::LogCapture logs;
    support::FakeIppServer printer;
    support::StationRig station{
        {.runs = support::RigPart::Runtime, .print_server_port = printer.port()}};
    station.companion.answer_mapping(404, "");
    station.companion.map("12A34B56789", "R07ABCDEFGHIJ");
    select_ring(station, 8);
    station.device.type(kBoard);
    station.device.type(kBattery);
    std::optional<models::AssemblyStatus> status;
    ASSERT_TRUE(support::eventually(
        [&] { return (status = station.handle().receive_assembly_status()).has_value(); }, 5s));
    EXPECT_TRUE(std::holds_alternative<models::AssemblyStatus::WrongProduct>(status->value));
    assemble(station);
    ASSERT_TRUE(support::eventually(
        [&] { return (status = station.handle().receive_assembly_status()).has_value(); }, 5s));
    EXPECT_TRUE(std::holds_alternative<models::AssemblyStatus::Complete>(status->value));
    EXPECT_EQ(logs->count_containing(kMissingLine), 1u);
    EXPECT_EQ(logs->count_containing("ERROR|"), 0u);
}

// The real program in a window: a wrong product is heard as the look sound and a good
// assembly as the done sound; the speaker button at the health line's right end silences the
// station, also after a restart.
TEST(StationSoundsProgram, LookAndDoneAreHeardAndTheSpeakerSilencesAcrossARestart) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    support::TempDir dir;
    support::PrivateSoundServer sound;
    support::PrivateDisplay x{dir / "x", "1280x800x24"};
    ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
    support::FifoScanner scanner{dir / "input"};
    ASSERT_TRUE(scanner.ok());
    support::FakeCompanion companion;
    companion.answer_mapping(404, "");
    companion.map("12A34B56789", "R07ABCDEFGHIJ");
    companion.map("55A55A55555", "R08ABCDEFGHIJ");
    support::FakeIppServer printer;

    const auto log_count = [&](const std::string& text) {
        const std::string log = support::read_file(dir / "logs" / "pellion.log");
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    };
    std::optional<support::ChildProcess> station;
    Display* display = nullptr;
    Window window = 0;
    const auto start = [&] {
        station.emplace(
            PELLION_BINARY,
            std::map<std::string, std::optional<std::string>>{
                {"DISPLAY", x.name()},
                {"PELLION_LOG_DIR", (dir / "logs").string()},
                {"PULSE_SERVER", sound.address()},
                {"PELLION_COMPANION_URL", companion.base_url()},
                {"PELLION_PRINTER_URI",
                 "http://127.0.0.1:" + std::to_string(printer.port()) + "/printers/QL-800"},
                {"PELLION_SCANNER_DIR", (dir / "input").string()}},
            dir.path());
        display = XOpenDisplay(x.name().c_str());
        ASSERT_TRUE(display);
        window = support::wait_for_window(display, "Pellion", station->pid());
        ASSERT_TRUE(window) << station->stderr_text();
        ASSERT_TRUE(support::select_product(x.name(), display, window, "R07"));
    };
    const auto close = [&] {
        EXPECT_EQ(support::close_station(display, window, *station), std::optional<int>(0))
            << station->stderr_text();
    };
    // Scans a board and a battery and tells what the sound server heard after them.
    const auto heard_after = [&](const std::string& board, const std::string& played_line) {
        auto recording = sound.record();
        const std::size_t before = log_count(played_line);
        scanner.type(board);
        scanner.type(kBattery);
        EXPECT_TRUE(support::eventually([&] { return log_count(played_line) > before; }, 5s))
            << played_line;
        std::this_thread::sleep_for(900ms);
        return recording->stop();
    };

    start();
    ASSERT_TRUE(support::eventually([&] { return log_count("Scanner FIFO opened") == 1; }, 10s));
    support::Heard heard = heard_after("55a55a55555", "Playing the look sound");
    EXPECT_EQ(heard.sound(), "look") << heard.describe();
    heard = heard_after(kBoard, "Playing the done sound");
    EXPECT_EQ(heard.sound(), "done") << heard.describe();

    // The speaker: the last square of the tab bar's row, against the window's right edge.
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
    const auto clicked =
        support::run("DISPLAY=" + support::quote(x.name()) + " xdotool mousemove --window " +
                     std::to_string(window) + " " + std::to_string(attributes.width - 16) +
                     " 28 sleep 0.2 mousedown 1 sleep 0.2 mouseup 1 sleep 0.2 mousemove 0 0");
    ASSERT_EQ(clicked.status, 0) << clicked.out;
    ASSERT_TRUE(support::eventually([&] { return log_count("Sound off") == 1; }, 5s));
    close();

    EXPECT_EQ(support::read_file(dir / "state" / sound::kSoundChoiceFile), "off\n");
    start();
    ASSERT_TRUE(support::eventually([&] { return log_count("Scanner FIFO opened") == 2; }, 10s));
    auto recording = sound.record();
    const std::size_t mappings = companion.requests().size();
    scanner.type("55a55a55555");
    scanner.type(kBattery);
    ASSERT_TRUE(
        support::eventually([&] { return companion.requests().size() >= mappings + 2; }, 5s));
    std::this_thread::sleep_for(1500ms);
    heard = recording->stop();
    EXPECT_EQ(heard.sound(), "silence") << heard.describe();
    EXPECT_EQ(log_count("Playing the look sound"), 1u);
    close();
}

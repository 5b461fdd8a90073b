#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "background_thread/background_thread_runtime.hpp"
#include "models/station_health.hpp"
#include "station/health_cell.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/station_rig.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

namespace models = pellion::models;
namespace tasks = pellion::tasks;
using namespace std::chrono_literals;
using pellion::core::Result;
using pellion::testing::CompanionRequest;
using pellion::testing::drain;
using pellion::testing::eventually;
using pellion::testing::FailingSource;
using pellion::testing::ScriptedScanner;
using pellion::testing::StationRig;
using pellion::testing::Step;
using pellion::testing::typed;

namespace {

const std::string scanner = "pellion::tasks::barcode_scanner";

// Other components log into the same capture. The bars on both sides make the target match
// exactly, so a longer target that merely contains this name is left out.
std::vector<std::string> scanner_lines(pellion::testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (auto& line : logs->lines()) {
        if (line.find("|" + scanner + "|") != std::string::npos) out.push_back(line);
    }
    return out;
}

// Built from the rig's node, since the temporary path differs from run to run.
std::string removed_error(const StationRig& rig) {
    return "Selected barcode scanner ('" + rig.device.node().string() +
           "') has been removed. Waiting for new scanner to be detected...";
}

// Method and path are enough to check which requests were made and in which order; the bodies are
// left to the test of the battery report.
std::vector<std::string> paths_of(const std::vector<CompanionRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path);
    return out;
}

// What the typed text ab12c34567 must decode to: upper case, with the year 2015. The board below
// pairs the typed 12a34b56789 with the serial number that the companion's mapping returns.
const models::Battery battery{"AB12C34567", 2015};
const models::OrvitPcb board{"R07ABCDEFGHIJ", models::Pcb{"12A34B56789"}};

}  // namespace

// Each text is run through the full path, and all outputs are compared. The battery decoder goes
// first and the board decoder runs after it fails. Companion requests are made even with nothing
// selected; the selection decides whether the item is published.
TEST(ScanDispatch, BatteryAndBoardWithAndWithoutSelection) {
    struct Case {
        std::string name;
        std::string text;
        bool selected;
        std::vector<models::Battery> batteries;
        std::vector<models::OrvitPcb> boards;
        std::vector<std::string> requests;
        std::vector<std::string> log;  // the scanner's records, "LEVEL|message"
    };
    const Case cases[] = {
        {"battery, product selected",
         "ab12c34567",
         true,
         {battery},
         {},
         {"POST /battery_scanned"},
         {"DEBUG|Got barcode: ab12c34567",
          "DEBUG|Trying to get battery serial number from the barcode",
          "INFO|Decoded battery serial number: [2015] AB12C34567"}},
        {"battery, nothing selected",
         "ab12c34567",
         false,
         {},
         {},
         {"POST /battery_scanned"},
         {"DEBUG|Got barcode: ab12c34567",
          "DEBUG|Trying to get battery serial number from the barcode",
          "INFO|Decoded battery serial number: [2015] AB12C34567",
          "INFO|No product selected. Ignoring battery scan."}},
        {"board, product selected",
         "12a34b56789",
         true,
         {},
         {board},
         {"GET /serial_mapping/12A34B56789"},
         {"DEBUG|Got barcode: 12a34b56789",
          "DEBUG|Trying to get battery serial number from the barcode",
          "DEBUG|Failed to decode battery barcode (String is not recognizable as battery serial "
          "number: 12A34B56789)",
          "DEBUG|Trying to get PCB serial number from the barcode",
          "INFO|Decoded PCB serial number: Pcb { ser: \"12A34B56789\" }",
          "INFO|Sending PCB up the stack"}},
        {"board, nothing selected",
         "12a34b56789",
         false,
         {},
         {},
         {"GET /serial_mapping/12A34B56789"},
         {"DEBUG|Got barcode: 12a34b56789",
          "DEBUG|Trying to get battery serial number from the barcode",
          "DEBUG|Failed to decode battery barcode (String is not recognizable as battery serial "
          "number: 12A34B56789)",
          "DEBUG|Trying to get PCB serial number from the barcode",
          "INFO|Decoded PCB serial number: Pcb { ser: \"12A34B56789\" }",
          "INFO|No product selected. Ignoring PCB scan."}},
        {"neither",
         "hello1",
         true,
         {},
         {},
         {},
         {"DEBUG|Got barcode: hello1", "DEBUG|Trying to get battery serial number from the barcode",
          "DEBUG|Failed to decode battery barcode (String is not recognizable as battery serial "
          "number: HELLO1)",
          "DEBUG|Trying to get PCB serial number from the barcode",
          "DEBUG|Failed to decode PCB barcode (String is not recognizable as PCB serial number: "
          "HELLO1)",
          "WARN|Ignoring invalid barcode: hello1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationRig rig;
        pellion::testing::LogCapture logs;
        // Without this call the rig has no product selected, which is the state the two "nothing
        // selected" cases rely on.
        if (c.selected) rig.select(models::ProductId::ring(7));
        rig.scanner(typed(c.text));

        auto result = rig.scan();
        // Success isn't possible here: once the script is played out, the cycle ends with the
        // removal error, and that exact chain shows nothing else went wrong before.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), std::vector<std::string>{removed_error(rig)});

        EXPECT_EQ(drain(*rig.battery_rx), c.batteries);
        EXPECT_EQ(drain(*rig.pcb_rx), c.boards);
        // One repaint per published item, so an ignored or invalid scan must leave the count at
        // zero.
        const int published = static_cast<int>(c.batteries.size() + c.boards.size());
        EXPECT_EQ(rig.gui->repaints, published);
        EXPECT_EQ(paths_of(rig.companion.requests()), c.requests);

        std::vector<std::string> expected;
        for (const auto& l : c.log) {
            auto bar = l.find('|');
            // Puts the target after the level. For "INFO|Sending PCB up the stack" the bar is at
            // 4, giving "INFO", a bar, the target, and then the rest from its own bar onward.
            expected.push_back(l.substr(0, bar) + "|" + scanner + l.substr(bar));
        }
        EXPECT_EQ(scanner_lines(logs), expected);
        EXPECT_EQ(rig.device.open_devices(), 0) << "device not released";
    }
}

// No product is selected, and the report is still sent. The leading z also shows that the serial
// number is upper-cased before it goes out.
TEST(ScanDispatch, BatteryReportCarriesSerialAndScanTime) {
    StationRig rig;
    rig.scanner(typed("zb12c34567"));
    // The two wall-clock readings bracket the scan, in seconds since the epoch as a fraction. The
    // reported time must fall between them, give or take a millisecond.
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    (void)rig.scan();
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto requests = rig.companion.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["serial_number"], "ZB12C34567");
    EXPECT_GE(body["scan_time"].get<double>(), before - 0.001);
    EXPECT_LE(body["scan_time"].get<double>(), after + 0.001);
}

// Plays awkward but valid key sequences and expects two barcodes, both decoded. Presses have value
// 1, repeats 2 and releases 0, and a press is what adds a character.
TEST(ScanKeys, EnterShiftReleasesAndRepeats) {
    StationRig rig;
    pellion::testing::LogCapture logs;
    rig.select(models::ProductId::k(1));

    // A lone Enter first, shifted letters, a held key that repeats, then a board; a second
    // Enter right after it, then a battery typed with the right shift key.
    std::vector<Step> script = {pellion::testing::key_step(KEY_ENTER),
                                pellion::testing::key_step(KEY_ENTER, 0)};
    // The shifted "a" arrives as one press, two repeats and a release, and must add a single
    // lower-case letter: "12", then "a", then "34b56789".
    script = script + typed("12", false) +
             std::vector<Step>{
                 pellion::testing::key_step(KEY_LEFTSHIFT, 1),
                 pellion::testing::key_step(KEY_A, 1),
                 pellion::testing::key_step(KEY_A, 2),
                 pellion::testing::key_step(KEY_A, 2),
                 pellion::testing::key_step(KEY_A, 0),
                 pellion::testing::key_step(KEY_LEFTSHIFT, 0),
             };
    // The empty text with Enter sends a second Enter straight after the one that finished the
    // board, so it meets an empty buffer just like the very first key did.
    script = script + typed("34b56789") + typed("", true) +
             std::vector<Step>{pellion::testing::key_step(KEY_RIGHTSHIFT, 1)} + typed("ab12c34567");
    rig.scanner(script);

    ASSERT_FALSE(rig.scan());
    // An Enter on an empty buffer doesn't finish a barcode but is kept as a newline in front of
    // the next one. Decoding copes with it, as the request path further down carries the bare
    // serial number.
    EXPECT_EQ(logs->count("DEBUG|" + scanner + "|Got barcode: \n12a34b56789"), 1u);
    EXPECT_EQ(logs->count("DEBUG|" + scanner + "|Got barcode: \nab12c34567"), 1u);
    EXPECT_EQ(logs->count_containing("|Got barcode: "), 2u);
    // Right shift isn't in the key map, so it is warned about and skipped, while left shift passes
    // in silence.
    EXPECT_EQ(logs->count("WARN|" + scanner + "|Unrecognized key: KEY_RIGHTSHIFT"), 1u);
    EXPECT_EQ(logs->count_containing("KEY_LEFTSHIFT"), 0u);
    EXPECT_EQ(drain(*rig.pcb_rx), std::vector<models::OrvitPcb>{board});
    EXPECT_EQ(drain(*rig.battery_rx), std::vector<models::Battery>{battery});
    EXPECT_EQ(
        paths_of(rig.companion.requests()),
        (std::vector<std::string>{"GET /serial_mapping/12A34B56789", "POST /battery_scanned"}));
}

// Sets two interruptions side by side. After dropped events the characters so far can't be trusted
// to be complete, so they go; an idle moment or a failed read loses no events, so the buffer
// stays.
TEST(ScanLoop, DroppedEventsDropTheHalfBarcodeWhileIdlingAndReadErrorsKeepIt) {
    StationRig rig;
    pellion::testing::LogCapture logs;
    rig.select(models::ProductId::ring(4));
    // "98z7" is cut off by the sync step and must vanish, or the next text would read
    // 98z712a34b56789. "ab1" is followed by an idle read and an EIO, then completed by "2c34567".
    rig.scanner(
        typed("98z7", false) + std::vector<Step>{pellion::testing::sync_step()} +
        typed("12a34b56789") + typed("ab1", false) +
        std::vector<Step>{pellion::testing::would_block_step(), pellion::testing::error_step(EIO)} +
        typed("2c34567"));

    auto result = rig.scan();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), removed_error(rig));
    EXPECT_EQ(logs->count("WARN|" + scanner +
                          "|Received SYNC status. Ruh roh! (Corresponding event: input_event { "
                          "time: 1700000000.000042, type: EV_SYN, code: SYN_DROPPED, value: 0 })"),
              1u);
    // The node still exists at this point, so the read error is logged and the cycle goes on.
    EXPECT_EQ(logs->count("ERROR|" + scanner +
                          "|Unexpected error when reading from barcode scanner: Input/output error "
                          "(os error 5)"),
              1u);
    // The board after the dropped events is read whole; the battery typed across an idle
    // moment and a read error keeps its first characters.
    EXPECT_EQ(logs->count("DEBUG|" + scanner + "|Got barcode: 12a34b56789"), 1u);
    EXPECT_EQ(logs->count("DEBUG|" + scanner + "|Got barcode: ab12c34567"), 1u);
    EXPECT_EQ(logs->count_containing("|Got barcode: "), 2u);
    EXPECT_EQ(drain(*rig.pcb_rx), std::vector<models::OrvitPcb>{board});
    EXPECT_EQ(drain(*rig.battery_rx), std::vector<models::Battery>{battery});
}

TEST(ScanLoop, IdleDeviceSleepsOnATimerWithoutHoldingTheThread) {
    StationRig rig;
    boost::asio::io_context one_thread;
    std::atomic<int> ticks{0};
    std::vector<std::chrono::steady_clock::time_point> reads;
    int ticks_while_idle = -1;

    std::vector<Step> script;
    for (int i = 0; i < 5; ++i) {
        auto step = pellion::testing::would_block_step();
        step.before = [&] { reads.push_back(std::chrono::steady_clock::now()); };
        script.push_back(step);
    }
    script.back().before = [&, record = script.back().before] {
        record();
        ticks_while_idle = ticks;
    };
    auto& s = rig.scanner(script);

    auto done = boost::asio::co_spawn(one_thread, s.scan(), boost::asio::use_future);
    boost::asio::co_spawn(
        one_thread,
        [&]() -> pellion::core::Task<void> {
            while (done.wait_for(0s) != std::future_status::ready) {
                ++ticks;
                co_await pellion::core::sleep_for(1ms);
            }
        },
        boost::asio::detached);
    one_thread.run();

    ASSERT_FALSE(done.get());
    EXPECT_GT(ticks_while_idle, 0) << "the idle scanner held its thread";
    ASSERT_EQ(reads.size(), 5u);
    for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GE(reads[i] - reads[i - 1], 10ms);
    }
}

TEST(ScanLoop, ReadErrorsWhileThePathExistsArePacedAndLoggedOncePerMinute) {
    struct Case {
        int err;
        std::string text;
    };
    const Case cases[] = {{EIO, "Input/output error (os error 5)"},
                          {ENODEV, "No such device (os error 19)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StationRig rig;
        pellion::testing::LogCapture logs;
        std::vector<std::chrono::steady_clock::time_point> reads;
        rig.scanner_with(
            [&](const std::filesystem::path&)
                -> pellion::core::Result<std::unique_ptr<tasks::barcode_scanner::EventSource>> {
                return std::make_unique<FailingSource>(c.err, [&](int n) {
                    reads.push_back(std::chrono::steady_clock::now());
                    // A minute passes on the scanner's clock just before the fourth read.
                    if (n == 4) rig.now += 61s;
                    // After a while the link goes too, which ends the cycle.
                    if (reads.back() - reads.front() >= 300ms) {
                        std::filesystem::remove(rig.device.node());
                    }
                });
            });

        auto result = rig.scan();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), removed_error(rig));

        // Paced like an idle device rather than retried at once.
        EXPECT_GE(reads.size(), 5u);
        EXPECT_LE(reads.size(), 40u);
        for (std::size_t i = 1; i < reads.size(); ++i) {
            EXPECT_GE(reads[i] - reads[i - 1], 10ms) << "read " << i;
        }
        // The first error, then one a minute later with the count held back in between.
        const std::string line =
            "ERROR|" + scanner + "|Unexpected error when reading from barcode scanner: " + c.text;
        EXPECT_EQ(logs->count_containing("Unexpected error when reading"), 2u);
        EXPECT_EQ(logs->count(line), 1u);
        EXPECT_EQ(logs->count(line + " (2 similar errors suppressed)"), 1u);
    }
}

namespace {

// A device fed through a pipe, one byte per key press; a zero byte fails the read as an
// unplugged device does. Its descriptor turns readable when a byte arrives.
class PipeSource : public tasks::barcode_scanner::EventSource {
  public:
    // Borrows both the descriptor and the counter. The test closes the pipe itself, after the scan
    // has ended.
    PipeSource(int fd, std::atomic<int>& reads) : fd_(fd), reads_(reads) {}

    tasks::barcode_scanner::ReadResult next_event() override {
        ++reads_;
        unsigned char byte = 0;
        auto n = ::read(fd_, &byte, 1);
        if (n < 0 && errno == EAGAIN) return pellion::testing::would_block_step().read;
        if (n != 1 || byte == 0) return pellion::testing::error_step(ENODEV).read;
        return pellion::testing::key_step(byte).read;
    }
    int wait_descriptor() const override { return fd_; }

  private:
    int fd_;
    std::atomic<int>& reads_;
};

}  // namespace

TEST(ScanLoop, IdleDeviceWithAWatchableDescriptorIsReadWhenItTurnsReadable) {
    StationRig rig;
    rig.select(models::ProductId::ring(7));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::atomic<int> reads{0};
    auto& s = rig.scanner_with(
        [&](const std::filesystem::path&)
            -> pellion::core::Result<std::unique_ptr<tasks::barcode_scanner::EventSource>> {
            return std::make_unique<PipeSource>(fds[0], reads);
        });
    auto done = boost::asio::co_spawn(rig.workers, s.scan(), boost::asio::use_future);

    // Idle: no read every 10 ms, the loop waits on the descriptor.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(reads.load(), 2);

    std::string keys;
    for (char c : std::string("ab12c34567"))
        keys.push_back(static_cast<char>(pellion::testing::code_for(c)));
    keys.push_back(static_cast<char>(KEY_ENTER));
    ASSERT_EQ(::write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    std::vector<models::Battery> got;
    EXPECT_TRUE(eventually([&] {
        auto more = drain(*rig.battery_rx);
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<models::Battery>{battery});

    std::filesystem::remove(rig.device.node());
    ASSERT_EQ(::write(fds[1], "", 1), 1);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), removed_error(rig));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ScanLoop, IdleDeviceWhoseDescriptorCannotBeWatchedIsPolled) {
    // A regular file cannot be watched by the reactor: the loop falls back to the 10 ms poll
    // instead of waiting for a readiness that never comes.
    struct IdleFile : tasks::barcode_scanner::EventSource {
        int fd = -1;
        std::function<bool()> idle;  // false: the device is gone
        tasks::barcode_scanner::ReadResult next_event() override {
            return idle() ? pellion::testing::would_block_step().read
                          : pellion::testing::error_step(ENODEV).read;
        }
        int wait_descriptor() const override { return fd; }
    };
    StationRig rig;
    int fd = ::open(rig.device.node().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::chrono::steady_clock::time_point> reads;
    rig.scanner_with(
        [&](const std::filesystem::path&)
            -> pellion::core::Result<std::unique_ptr<tasks::barcode_scanner::EventSource>> {
            auto source = std::make_unique<IdleFile>();
            source->fd = fd;
            source->idle = [&] {
                reads.push_back(std::chrono::steady_clock::now());
                if (reads.size() < 6) return true;
                std::filesystem::remove(rig.device.node());
                return false;
            };
            return source;
        });

    auto result = rig.scan();
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), removed_error(rig));
    ASSERT_EQ(reads.size(), 6u);
    for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GE(reads[i] - reads[i - 1], 10ms) << "read " << i;
        EXPECT_LT(
            reads[i] - reads[i - 1],
            std::chrono::milliseconds(tasks::barcode_scanner::BarcodeScanner::kWatchLimit) / 2)
            << "read " << i;
    }
}

// Each case breaks one step after a good read. Errors in handling a barcode end the cycle with
// their own chain, except a failed battery report, which is logged while the cycle runs on to the
// removal.
TEST(ScanFailures, CycleEndingErrors) {
    struct Case {
        std::string name;
        std::string text;
        int mapping_status;
        bool companion_down;
        bool drop_receivers;
        std::vector<std::string> chain;  // empty: ends with the removal
        std::string logged;              // a scanner record that must appear
    };
    // The cases without a chain or with one follow the order of the work: a board needs its
    // mapping before publication, so a companion failure stops it, whereas a battery is published
    // before it is reported.
    const Case cases[] = {
        {"mapping 404",
         "12a34b56789",
         404,
         false,
         false,
         {"Handling barcode scanner event", "Getting Orvit PCB from PCB serial number",
          "Failed to get PCB S/N to product S/N mapping. Status code: 404"},
         ""},
        {"companion down, board",
         "12a34b56789",
         200,
         true,
         false,
         {"Handling barcode scanner event", "Getting Orvit PCB from PCB serial number",
          "Requesting serial mapping from zorbin-companion"},
         ""},
        {"companion down, battery",
         "ab12c34567",
         200,
         true,
         false,
         {},
         "ERROR|" + scanner + "|Failed to send battery scan to zorbin-companion: "},
        {"no battery receiver",
         "ab12c34567",
         200,
         false,
         true,
         {"Handling barcode scanner event", "Attempting to place battery on batteries TX channel",
          "sending on a closed channel"},
         ""},
        {"no board receiver",
         "12a34b56789",
         200,
         false,
         true,
         {"Handling barcode scanner event", "Sending newly scanned PCB to UI",
          "sending on a closed channel"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig so that it outlives it, and the address stays the refusing one
        // for the whole scan.
        pellion::testing::RefusingPort refusing;
        StationRig rig({.companion_url = c.companion_down ? refusing.base_url() : ""});
        rig.companion.answer_mapping(c.mapping_status, "R07ABCDEFGHIJ");
        pellion::testing::LogCapture logs;
        rig.select(models::ProductId::ring(7));
        // With its receiver gone, a channel counts as closed, and the next send on it fails.
        if (c.drop_receivers) {
            rig.battery_rx.reset();
            rig.pcb_rx.reset();
        }
        rig.scanner(typed(c.text));

        auto result = rig.scan();
        ASSERT_FALSE(result);
        auto chain = result.error().chain();
        if (c.chain.empty()) {
            EXPECT_EQ(chain, std::vector<std::string>{removed_error(rig)});
        } else {
            // Only the start of the chain is compared, since deeper causes such as a refused
            // connection carry their own wording. The length is asserted first because the range
            // below would otherwise run past the end.
            ASSERT_GE(chain.size(), c.chain.size());
            EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.chain.size()),
                      c.chain);
            // The node is still there, which shows the handling error ended the cycle and not an
            // unplugged device.
            EXPECT_TRUE(std::filesystem::exists(rig.device.node())) << "ended by the removal";
        }
        // Only the removal releases the device; any other failure leaves it grabbed.
        EXPECT_EQ(rig.device.open_devices(), c.chain.empty() ? 0 : 1);
        // Matched as a part of the line, because the record goes on with the cause of the failed
        // request.
        if (!c.logged.empty()) {
            EXPECT_EQ(logs->count_containing(c.logged), 1u);
        }
        // Only the battery whose report failed was published.
        EXPECT_EQ(rig.gui->repaints, c.chain.empty() ? 1 : 0);
    }
}

namespace {

// The scanner on the rig's peers and typed device, telling `health` of the device.
std::shared_ptr<tasks::barcode_scanner::BarcodeScanner> scanner_telling(
    StationRig& rig, pellion::station::SharedStationHealth health) {
    auto client =
        pellion::companion::CompanionClient::build({.base_url = rig.companion.base_url()});
    if (!client) throw std::runtime_error(client.error().one_line());
    tasks::barcode_scanner::BarcodeScannerConfig config;
    config.device_dir = rig.devices.path();
    config.clock = [&rig] { return rig.now; };
    config.open_device = rig.device.opener();
    config.health = std::move(health);
    return std::make_shared<tasks::barcode_scanner::BarcodeScanner>(
        rig.ui, rig.selection, *rig.battery_tx, *rig.pcb_tx, *client, rig.blocking, config);
}

// Collects what `rx` receives until `n` items came or the wait gives up.
template <class T>
std::vector<T> receive(pellion::core::BroadcastReceiver<T>& rx, std::size_t n) {
    std::vector<T> got;
    eventually([&] {
        auto more = drain(rx);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= n;
    });
    return got;
}

}  // namespace

TEST(ScanHold, GrabHeldAcrossAFailedCycleAndTheRestartUntilTheScannerGoes) {
    std::optional<StationRig> rig(std::in_place);
    // A copy counts on after the rig, and the scanner with it, is gone.
    const ScriptedScanner device = rig->device;
    pellion::testing::LogCapture logs;
    rig->companion.answer_mapping(404, "");
    rig->select(models::ProductId::ring(7));
    auto health = std::make_shared<pellion::station::StationHealthCell>();
    // Run as the station runs it, with a pause long enough to type into.
    boost::asio::co_spawn(
        rig->workers,
        pellion::background_thread::supervise(
            "BarcodeScanner", [s = scanner_telling(*rig, health)] { return s->scan(); }, 500ms),
        boost::asio::detached);

    rig->device.type("12a34b56789");
    const std::string errored =
        "|BarcodeScanner errored out: Handling barcode scanner event\n\nCaused by:\n    Getting "
        "Orvit PCB from PCB serial number";
    ASSERT_TRUE(eventually([&] { return logs->count_containing(errored) == 1; }));
    EXPECT_EQ(device.open_devices(), 1);
    EXPECT_EQ(health->get().scanner.state, pellion::models::PeerState::Ready);

    // Typed in the pause, the barcodes wait in the grabbed device for the next cycle.
    rig->companion.answer_mapping(200, "R07ABCDEFGHIJ");
    rig->device.type("12a34b56789");
    rig->device.type("ab12c34567");
    EXPECT_EQ(receive(*rig->pcb_rx, 1), std::vector<models::OrvitPcb>{board});
    EXPECT_EQ(receive(*rig->battery_rx, 1), std::vector<models::Battery>{battery});
    EXPECT_EQ(logs->count_containing("errored out"), 1u);
    EXPECT_EQ(device.opened_paths(), std::vector<std::filesystem::path>{device.node()});
    EXPECT_EQ(device.released_devices(), 0);
    EXPECT_EQ(health->get().scanner.state, pellion::models::PeerState::Ready);

    rig.reset();
    EXPECT_EQ(device.open_devices(), 0);
    EXPECT_EQ(device.released_devices(), 1);
}

TEST(ScanHold, RemovedDeviceIsReleasedAndTakenAgainWhenBack) {
    StationRig rig;
    pellion::testing::LogCapture logs;
    rig.select(models::ProductId::ring(7));
    auto health = std::make_shared<pellion::station::StationHealthCell>();
    auto s = scanner_telling(rig, health);

    rig.device.type("12a34", false);
    rig.device.unplug();
    auto removed = rig.run(s->scan());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), removed_error(rig));
    EXPECT_EQ(rig.device.open_devices(), 0);
    EXPECT_EQ(health->get().scanner.error, removed_error(rig));

    // While it is away a cycle finds none; once back it is taken again, the half barcode gone.
    auto away = rig.run(s->scan());
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message(), "Opening scanning device");
    rig.device.plug();
    rig.device.type("12a34b56789");
    rig.device.unplug();
    ASSERT_FALSE(rig.run(s->scan()));
    EXPECT_EQ(drain(*rig.pcb_rx), std::vector<models::OrvitPcb>{board});
    EXPECT_EQ(rig.device.opened_paths().size(), 2u);
    EXPECT_EQ(rig.device.released_devices(), 2);

    std::vector<std::string> states;
    for (const auto& line : logs->lines())
        if (line.starts_with("INFO|pellion::station_health|")) states.push_back(line.substr(29));
    const std::string missing = "Scanner missing: " + removed_error(rig);
    EXPECT_EQ(states,
              (std::vector<std::string>{"Scanner ready", missing, "Scanner ready", missing}));
}

// The battery is published before its scan time is computed, so a clock that can't be expressed as
// time since the epoch costs the report but not the battery.
TEST(ScanFailures, ClockBeforeEpochEndsTheCycleAfterPublishing) {
    // One second before the epoch is enough to make the elapsed time negative.
    StationRig rig({.clock = [] { return std::chrono::system_clock::time_point(-1s); }});
    rig.select(models::ProductId::ring(7));
    rig.scanner(typed("ab12c34567"));

    auto result = rig.scan();
    ASSERT_FALSE(result);
    ASSERT_GE(result.error().chain().size(), 2u);
    EXPECT_EQ(result.error().chain()[0], "Handling barcode scanner event");
    EXPECT_EQ(result.error().chain()[1], "Computing time since epoch");
    EXPECT_EQ(drain(*rig.battery_rx), std::vector<models::Battery>{battery});
    // The error comes up while the report is being put together, so the companion hears nothing.
    EXPECT_TRUE(rig.companion.requests().empty());
    EXPECT_EQ(rig.device.open_devices(), 1) << "released on a failure not its own";
}

// The repaint callback runs in the middle of the scan, which makes it a window on what is locked,
// published and requested at that moment.
TEST(ScanLocking, SelectionHeldThroughPublishAndRepaintAndReportFollows) {
    StationRig rig;
    rig.select(models::ProductId::ring(7));
    struct Seen {
        bool selection_locked;
        bool published;
        std::size_t companion_requests;
    };
    std::vector<Seen> seen;
    rig.gui->on_repaint = [&] {
        // Another thread stands in for the window trying to change the selection.
        bool locked = std::async(std::launch::async, [&] {
                          // Tried from a second thread, since the one running the callback may
                          // hold the mutex itself and a thread must not try a standard mutex it
                          // already owns. Trying returns at once, where a plain lock would
                          // deadlock the scan.
                          if (!rig.selection->mutex.try_lock()) return true;
                          rig.selection->mutex.unlock();
                          return false;
                      }).get();
        // Draining here empties the channels at each repaint, so the second record can't be
        // satisfied by the battery left from the first.
        seen.push_back({locked, !drain(*rig.battery_rx).empty() || !drain(*rig.pcb_rx).empty(),
                        rig.companion.requests().size()});
    };
    rig.scanner(typed("ab12c34567") + typed("12a34b56789"));

    ASSERT_FALSE(rig.scan());
    // One repaint per item; the checks below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    // Battery: published and repainted under the selection lock, reported afterwards.
    EXPECT_TRUE(seen[0].selection_locked);
    // Already published when the window is told to redraw, so the redraw finds the new item.
    EXPECT_TRUE(seen[0].published);
    EXPECT_EQ(seen[0].companion_requests, 0u);
    // Board: the mapping comes first, then the locked publication.
    EXPECT_TRUE(seen[1].selection_locked);
    EXPECT_TRUE(seen[1].published);
    // The battery's report and the board's mapping request. The report therefore went out between
    // the two repaints.
    EXPECT_EQ(seen[1].companion_requests, 2u);
}

// The interface context may not exist yet when a barcode comes in; asking for a repaint then has
// to be harmless.
TEST(ScanLocking, RepaintBeforeTheWindowSharedItsContextDoesNothing) {
    StationRig rig;
    rig.ui->context.reset();
    rig.select(models::ProductId::ring(7));
    auto& s = rig.scanner(typed("ab12c34567"));
    // Called directly as well, so the missing context is met once outside a scan and once within
    // it.
    s.request_repaint();
    ASSERT_FALSE(rig.scan());
    // Publication doesn't depend on the window, so the battery waits in the channel although no
    // repaint was made.
    EXPECT_EQ(drain(*rig.battery_rx), std::vector<models::Battery>{battery});
    EXPECT_EQ(rig.gui->repaints, 0);
}

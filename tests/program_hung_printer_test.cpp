// The whole station (real runtime, headless home tab) against a print server that hangs: the
// window never waits for it, reprints keep their click order, and closing ends the background
// thread within the bound whatever the print server does, with a record of what was not
// printed.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/scripted_server.hpp"
#include "support/shell.hpp"
#include "support/station_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;
using support::ScriptedServer;

namespace {

const std::string kBackground = "pellion::background_thread";

// The first line of a label's text: its serial.
std::string label_serial(const fs::path& dir, const std::string& pdf, int n) {
    const fs::path file = dir / ("job-" + std::to_string(n) + ".pdf");
    support::write_file(file, pdf);
    const std::string text = support::run("pdftotext " + support::quote(file.string()) + " -").out;
    return text.substr(0, text.find('\n'));
}

}  // namespace

TEST(StationHungPrinter, ClosingDuringAHungExchangeEndsWithinTwoSecondsAndCountsTheDroppedWork) {
    struct Case {
        std::string name;
        ScriptedServer::Script script;
    };
    const std::vector<Case> cases = {
        {"accepts and never answers",
         [](ScriptedServer::Connection& c, int) {
             if (c.read_request()) c.hold();
         }},
        {"status and headers promising a body, then stalls",
         [](ScriptedServer::Connection& c, int) {
             if (!c.read_request()) return;
             c.send(
                 "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 300\r\n\r\n");
             c.hold();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture logs;
        ScriptedServer server(c.script);
        {
            // The station's own bounds: nothing in this test waits for them.
            support::StationRig station(
                {.runs = support::RigPart::Station, .print_server_port = server.port()});
            station.companion.map("12A34B56789", "R07ABCDEFGHIJ");
            ASSERT_TRUE(station.click("family:Ring"));
            ASSERT_TRUE(station.click("size:7"));
            station.device.type("12a34b56789");
            station.device.type("jb12c34567");
            ASSERT_TRUE(station.frames_until([&] {
                // The queue watch may have connected too: at least one exchange is held.
                return station.home().current_assembly.has_value() && server.accepted() >= 1;
            }));

            // The first reprint fills the printer channel, the next two wait behind it.
            for (int click = 0; click < 3; ++click) {
                const auto start = std::chrono::steady_clock::now();
                ASSERT_TRUE(station.click("reprint:current"));
                EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "click " << click;
            }

            const auto closing = std::chrono::steady_clock::now();
            auto stopped = station.stop();
            const auto took = std::chrono::steady_clock::now() - closing;
            ASSERT_TRUE(stopped) << stopped.error().full();
            EXPECT_LT(took, 2s);

            EXPECT_EQ(
                logs->count("DEBUG|" + kBackground + "|Sending stop signal to background thread"),
                1u);
            EXPECT_EQ(logs->count("INFO|" + kBackground + "|Exiting background thread now."), 1u);
            // The assembly's two labels, in progress, and the three reprints.
            EXPECT_EQ(logs->count_containing("WARN|"), 1u);
            EXPECT_EQ(logs->count("WARN|" + kBackground +
                                  "|Shutting down with 4 print requests (5 copies) not printed"),
                      1u);
            EXPECT_EQ(logs->count_containing("ERROR|"), 0u);
        }
        // The dropped exchange closed its connection.
        // Every dropped exchange (the print job's, and the queue watch's when it had asked)
        // closed its connection.
        EXPECT_TRUE(support::eventually(
            [&] { return server.accepted() >= 1 && server.closed_by_peer() == server.accepted(); },
            2s));
    }
}

TEST(StationHungPrinter, ReprintsReturnAtOnceAndArePrintedInClickOrderOnceThePrinterAnswers) {
    support::LogCapture logs;
    std::atomic<bool> answering{false};
    std::mutex mutex;
    std::vector<std::string> documents;  // of the Print-Job requests, in arrival order
    ScriptedServer server([&](ScriptedServer::Connection& c, int) {
        if (!c.read_request()) return;
        while (!answering)
            if (!c.pause(10ms)) return;
        const std::string& request = c.request();
        std::string document;
        auto ipp = support::parse_ipp(request.substr(request.find("\r\n\r\n") + 4), document);
        if (ipp && ippGetOperation(ipp.get()) == IPP_OP_PRINT_JOB) {
            std::lock_guard lock(mutex);
            documents.push_back(document);
        }
        if (c.send(support::accept_all_reply(request))) c.hold();
    });
    auto printed = [&] {
        std::lock_guard lock(mutex);
        return documents.size();
    };

    support::StationRig station(
        {.runs = support::RigPart::Station, .print_server_port = server.port()});
    const std::vector<std::string> texts = {"R07A000000001", "R07A000000002", "R07A000000003",
                                            "R07A000000004"};
    station.handle().print_barcode(texts[0]);
    ASSERT_TRUE(station.frames_until([&] { return server.accepted() >= 1; }));
    for (std::size_t i = 1; i < texts.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        station.handle().print_barcode(texts[i]);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << texts[i];
        station.frame();
    }

    answering = true;
    ASSERT_TRUE(station.frames_until([&] { return printed() == texts.size(); }, 15s));
    station.frames_for(700ms);
    ASSERT_EQ(printed(), texts.size()) << "no further job";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(label_serial(station.labels.path(), documents[i], static_cast<int>(i)), texts[i]);
    }

    ASSERT_TRUE(station.stop());
    EXPECT_EQ(logs->count_containing("WARN|"), 0u);
    EXPECT_EQ(logs->count_containing("ERROR|"), 0u);
}

// A second assembly while the printer hangs on the first and a reprint fills the channel: the
// assembly manager holds the second assembly's request, waiting for room. Closing drops it,
// and the record counts it with the rest.
TEST(StationHungPrinter, TheRequestTheManagerHoldsIsCountedAtShutdown) {
    support::LogCapture logs;
    ScriptedServer server([](ScriptedServer::Connection& c, int) {
        if (c.read_request()) c.hold();
    });
    support::StationRig station(
        {.runs = support::RigPart::Station, .print_server_port = server.port()});
    station.companion.map("12A34B56789", "R07ABCDEFGHIJ");
    station.companion.map("12A34B56790", "R07KLMNOPQRST");
    ASSERT_TRUE(station.click("family:Ring"));
    ASSERT_TRUE(station.click("size:7"));
    station.device.type("12a34b56789");
    station.device.type("jb12c34567");
    ASSERT_TRUE(station.frames_until(
        [&] { return station.home().current_assembly.has_value() && server.accepted() == 1; }));
    ASSERT_TRUE(station.click("reprint:current"));  // into the printer channel

    station.device.type("12a34b56790");
    station.device.type("jb12c34567");
    // Reported, then held: its labels find no room.
    ASSERT_TRUE(station.frames_until([&] { return station.companion.reports().size() == 2; }));
    station.frames_for(300ms);

    auto stopped = station.stop();
    ASSERT_TRUE(stopped) << stopped.error().full();
    // The first assembly's two labels in progress, the reprint and the second assembly's two.
    EXPECT_EQ(logs->count("WARN|" + kBackground +
                          "|Shutting down with 3 print requests (5 copies) not printed"),
              1u)
        << logs->count_containing("Shutting down");
}

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "background_thread/background_thread.hpp"
#include "background_thread/background_thread_default_handle.hpp"
#include "background_thread/background_thread_runtime.hpp"
#include "background_thread/background_thread_testing.hpp"
#include "station/ui_context.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/scans.hpp"
#include "support/station_rig.hpp"
#include "support/test_peers.hpp"

using namespace pellion;
using namespace std::chrono_literals;
using pellion::testing::board;
using pellion::testing::CountingGui;
using pellion::testing::eventually;

namespace {

// Captured lines read LEVEL|target|message, and the expected lines below are put together around
// this target.
constexpr auto kLogTarget = "pellion::background_thread";

}  // namespace

TEST(Supervisor, RestartsAfterErrorAndAfterSuccessLoggingOnlyErrors) {
    pellion::testing::LogCapture logs;
    asio::io_context io;
    std::vector<std::chrono::steady_clock::time_point> starts;
    auto operation = [&]() -> core::Task<core::Result<void>> {
        starts.push_back(std::chrono::steady_clock::now());
        if (starts.size() == 1)
            co_return core::with_context(core::Result<void>(core::fail("No such device")),
                                         "Opening scanning device");
        if (starts.size() == 3) io.stop();
        co_return core::Result<void>{};
    };
    asio::co_spawn(io, background_thread::supervise("BarcodeScanner", operation, 50ms),
                   asio::detached);
    io.run();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[1] - starts[0], 50ms);
    EXPECT_GE(starts[2] - starts[1], 50ms);
    EXPECT_EQ(logs->lines(),
              std::vector<std::string>{std::string("ERROR|") + kLogTarget +
                                       "|BarcodeScanner errored out: Opening scanning device\n\n"
                                       "Caused by:\n    No such device"});
    EXPECT_EQ(background_thread::kTaskRestartDelay, 3s);
}

TEST(Supervisor, ExceptionsAreLoggedLikeErrorsAndTheTaskRestarts) {
    pellion::testing::LogCapture logs;
    asio::io_context io;
    std::vector<std::chrono::steady_clock::time_point> starts;
    auto operation = [&]() -> core::Task<core::Result<void>> {
        starts.push_back(std::chrono::steady_clock::now());
        switch (starts.size()) {
            case 1:
                throw std::runtime_error("Resource temporarily unavailable");
            case 2:
                throw std::bad_alloc();
            case 3:
                throw 42;
            default:
                io.stop();
                co_return core::Result<void>{};
        }
    };
    asio::co_spawn(io, background_thread::supervise("BarcodePrinter", operation, 50ms),
                   asio::detached);
    io.run();
    ASSERT_EQ(starts.size(), 4u);
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 50ms);
    const std::string prefix = std::string("ERROR|") + kLogTarget + "|BarcodePrinter errored out: ";
    EXPECT_EQ(logs->lines(), (std::vector<std::string>{
                                 prefix + "Resource temporarily unavailable",
                                 prefix + "std::bad_alloc",
                                 prefix + std::string(background_thread::kUnknownException),
                             }));
}

TEST(SlowRefresh, RepaintsOnlyOnceAContextIsShared) {
    asio::io_context io;
    auto ui = std::make_shared<station::UiContextCell>();
    auto context = std::make_shared<CountingGui>();
    asio::co_spawn(io, background_thread::slow_refresh(ui, 10ms), asio::detached);
    io.run_for(35ms);
    EXPECT_EQ(context->repaints, 0);
    {
        std::lock_guard lock(ui->mutex);
        ui->context = context;
    }
    io.run_for(55ms);
    EXPECT_GE(context->repaints, 3);
}

TEST(WaitForQuit, EndsOnStopRequestOrWhenTheWindowIsGone) {
    {
        pellion::testing::LogCapture logs;
        auto [tx, rx] = core::bounded_queue<models::StopRequest>(1);
        ASSERT_FALSE(
            tx.send(models::StopRequest{}));  // sent before the poll starts: waits in the queue
        auto start = std::chrono::steady_clock::now();
        background_thread::wait_for_quit(std::move(rx), 20ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
        EXPECT_TRUE(logs->lines().empty());
        EXPECT_TRUE(tx.send(models::StopRequest{}));  // the receiver is closed on leaving
    }
    {
        pellion::testing::LogCapture logs;
        auto [tx, rx] = core::bounded_queue<models::StopRequest>(1);
        { auto gone = std::move(tx); }
        background_thread::wait_for_quit(std::move(rx), 20ms);
        EXPECT_EQ(logs->lines(),
                  std::vector<std::string>{std::string("ERROR|") + kLogTarget +
                                           "|Main thread closed channel prematurely"});
    }
}

class HandleTest : public ::testing::Test {
  protected:
    pellion::testing::LogCapture logs;
    pellion::testing::StationRig rig{{.runs = pellion::testing::RigPart::Handle}};
    background_thread::BackgroundThreadHandle* handle = &rig.handle();
};

TEST_F(HandleTest, ReceivesNewsAndReportsLagOnce) {
    EXPECT_FALSE(handle->receive_pcb());
    EXPECT_TRUE(logs->lines().empty());
    rig.pcb_tx->send(board("R07A000000001"));
    rig.pcb_tx->send(board("R07A000000002"));
    EXPECT_FALSE(handle->receive_pcb());
    EXPECT_EQ(logs->lines(), std::vector<std::string>{std::string("ERROR|") + kLogTarget +
                                                      "|PCB channel lagged by 1 events"});
    EXPECT_EQ(handle->receive_pcb(), board("R07A000000002"));
    EXPECT_FALSE(handle->receive_pcb());

    models::Battery battery{"AB12C34567", 2015};
    rig.battery_tx->send(battery);
    EXPECT_EQ(handle->receive_battery(), battery);

    ASSERT_FALSE(
        rig.status_tx->send(models::AssemblyStatus{models::AssemblyStatus::WrongProduct{}}));
    EXPECT_EQ(handle->receive_assembly_status(),
              models::AssemblyStatus{models::AssemblyStatus::WrongProduct{}});
    EXPECT_FALSE(handle->receive_assembly_status());
    EXPECT_EQ(logs->lines().size(), 1u);
}

TEST_F(HandleTest, ClosedChannelsReportOnEveryCall) {
    rig.battery_tx.reset();
    rig.pcb_tx.reset();
    rig.status_tx.reset();
    // Two rounds stand for two frames of the window. The handle does not remember having reported
    // a closed channel, so each of the three messages must appear twice.
    for (int frame = 0; frame < 2; ++frame) {
        EXPECT_FALSE(handle->receive_battery());
        EXPECT_FALSE(handle->receive_pcb());
        EXPECT_FALSE(handle->receive_assembly_status());
    }
    const std::string suffix =
        " channel disconnected. That's a real problem... we're probably quitting soon";
    EXPECT_EQ(logs->count(std::string("ERROR|") + kLogTarget + "|Battery" + suffix), 2u);
    EXPECT_EQ(logs->count(std::string("ERROR|") + kLogTarget + "|PCB" + suffix), 2u);
    EXPECT_EQ(logs->count(std::string("ERROR|") + kLogTarget + "|Assembly complete" + suffix), 2u);
}

TEST_F(HandleTest, ProductSelection) {
    EXPECT_FALSE(handle->get_product_selection());
    handle->set_product_selection(models::ProductId::ring(7));
    EXPECT_EQ(handle->get_product_selection(), models::ProductId::ring(7));
    // The rig's cell is the same one the handle writes to, so a selection made in the window is
    // visible to others holding that cell.
    EXPECT_EQ(rig.selection->get(), models::ProductId::ring(7));
    handle->clear_product_selection();
    EXPECT_FALSE(handle->get_product_selection());
    // Compares pointers: the handle must give out the shared cell itself, or a context stored
    // there would not reach the refresh loop.
    EXPECT_EQ(handle->get_ui_context_container(), rig.ui);
}

// The label desk hands the next request on each time the printer takes one.
TEST_F(HandleTest, PrintBarcodeNeverWaitsAndKeepsClickOrder) {
    auto next = [&]() -> std::string {
        auto got = rig.print_rx->try_receive();
        auto* request = std::get_if<models::PrintRequest>(&got);
        return request ? fmt::format("{} x{} #{}", request->text, request->copies, request->id)
                       : "<none>";
    };
    for (const char* text : {"R07A000000001", "R07A000000002", "R07A000000003"})
        handle->print_barcode(text);  // returns at once, though the channel holds only one
    EXPECT_EQ(rig.desk->waiting(), 2u);
    EXPECT_EQ(next(), "R07A000000001 x1 #1");
    handle->print_barcode("R07A000000004");
    EXPECT_EQ(next(), "R07A000000002 x1 #2");
    EXPECT_EQ(next(), "R07A000000003 x1 #3");
    EXPECT_EQ(next(), "R07A000000004 x1 #4");
    EXPECT_EQ(next(), "<none>");
    EXPECT_TRUE(logs->lines().empty());
}

TEST_F(HandleTest, PrintBarcodeReportsAGonePrinter) {
    const std::string gone = std::string("ERROR|") + kLogTarget +
                             "|Failed to send barcode data to printer channel: sending on a "
                             "closed channel";
    rig.print_rx.reset();
    handle->print_barcode("R07A000000001");
    EXPECT_EQ(logs->count(gone), 1u);

    // Closed at shutdown: what still waits is given back, and later asks are refused.
    auto [tx, rx] = core::bounded_queue<models::PrintRequest>(1);
    auto desk = std::make_shared<station::LabelDesk>(tx, nullptr);
    EXPECT_EQ(desk->ask({.text = "R07A000000002"}), models::LabelKey{1});
    EXPECT_EQ(desk->ask({.text = "R07A000000003", .copies = 2}), models::LabelKey{2});
    EXPECT_EQ(desk->close(),
              (std::deque<models::PrintRequest>{{.text = "R07A000000003",
                                                 .copies = 2,
                                                 .id = models::LabelKey{2},
                                                 .purpose = models::LabelPurpose::Assembly}}));
    EXPECT_EQ(desk->ask({.text = "R07A000000004"}), models::LabelKey{});
}

TEST_F(HandleTest, StopWithoutThreadSucceedsOnceThenFails) {
    std::thread thread([rx = std::move(*rig.stop_rx)]() mutable {
        background_thread::wait_for_quit(std::move(rx), 10ms);
    });
    rig.stop_rx.reset();
    auto first = handle->stop();
    thread.join();
    EXPECT_TRUE(first);
    auto second = handle->stop();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Attempting to send stop");
}

TEST(SpawnBackgroundRuntime, StopEndsTheThreadAndASecondStopFails) {
    pellion::testing::LogCapture logs;
    auto handle = background_thread::spawn_background_runtime();
    ASSERT_TRUE(handle) << handle.error().full();
    auto context = std::make_shared<CountingGui>();
    {
        auto ui = (*handle)->get_ui_context_container();
        std::lock_guard lock(ui->mutex);
        ui->context = context;
    }
    EXPECT_TRUE(eventually([&] { return context->repaints >= 2; }));
    auto start = std::chrono::steady_clock::now();
    auto stopped = (*handle)->stop();
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(logs->count(std::string("DEBUG|") + kLogTarget +
                          "|Sending stop signal to background thread"),
              1u);
    EXPECT_EQ(logs->count(std::string("INFO|") + kLogTarget + "|Exiting background thread now."),
              1u);
    auto again = (*handle)->stop();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Attempting to send stop");
    // The thread is gone: every read reports its closed channel.
    EXPECT_FALSE((*handle)->receive_assembly_status());
    EXPECT_EQ(logs->count_containing("Assembly complete channel disconnected"), 1u);
}

TEST(SpawnBackgroundRuntime, DroppingTheHandleEndsTheThread) {
    pellion::testing::LogCapture logs;
    {
        auto handle = background_thread::spawn_background_runtime();
        ASSERT_TRUE(handle) << handle.error().full();
    }
    EXPECT_TRUE(eventually([&] {
        return logs->count(std::string("INFO|") + kLogTarget + "|Exiting background thread now.") ==
               1;
    }));
    EXPECT_EQ(
        logs->count(std::string("ERROR|") + kLogTarget + "|Main thread closed channel prematurely"),
        1u);
}

TEST(SpawnBackgroundRuntime, StopsPromptlyWhileTheScannerFailsEveryRead) {
    pellion::testing::LogCapture logs;
    auto reads = std::make_shared<std::atomic<int>>(0);
    pellion::testing::StationRig rig(
        {.runs = pellion::testing::RigPart::Runtime, .override_peers = [reads](auto& peers) {
             peers.scanner.open_device = [reads](const std::filesystem::path&)
                 -> core::Result<std::unique_ptr<tasks::barcode_scanner::EventSource>> {
                 return std::make_unique<pellion::testing::FailingSource>(
                     EIO, [reads](int) { ++*reads; });
             };
         }});
    ASSERT_TRUE(eventually([&] { return *reads >= 10; }));

    // A worker that never yields would hold up the shutdown for good.
    auto start = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { return rig.stop(); });
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready) << "stop hangs";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(logs->count_containing("Unexpected error when reading from barcode scanner"), 1u);
}

TEST(SpawnBackgroundRuntime, ABlockingCallThatDoesNotReturnIsLeftBehindAtStop) {
    pellion::testing::LogCapture logs;
    // Shared with the call, which outlives the stop.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto runtime_alive = std::make_shared<int>(0);
    // Has to be taken before the move below empties runtime_alive. From then on only the user name
    // function keeps the object alive, so this expires when the runtime has let go of that
    // function.
    std::weak_ptr<int> runtime_gone = runtime_alive;
    auto hanging_user_name = [entered, alive = std::move(runtime_alive)] {
        *entered = true;
        std::this_thread::sleep_for(1500ms);  // a directory service that hangs
        return std::optional<std::string>("tester");
    };
    pellion::testing::StationRig rig({.runs = pellion::testing::RigPart::Runtime,
                                      .plugged = false,
                                      .override_peers = [&](auto& peers) {
                                          peers.printer.user_name = std::move(hanging_user_name);
                                      }});
    rig.handle().print_barcode("R07A000000001");
    // The stop must come while the call is running. Any earlier, and there would be no blocking
    // work to leave behind.
    ASSERT_TRUE(eventually([&] { return entered->load(); }));

    const auto start = std::chrono::steady_clock::now();
    auto stopped = rig.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_LT(took, 2s);
    // The request was accepted but was still held up by the user name call, so it counts as not
    // printed.
    EXPECT_EQ(logs->count(std::string("WARN|") + kLogTarget +
                          "|Shutting down with 1 print request (1 copy) not printed"),
              1u);
    EXPECT_EQ(logs->count(std::string("WARN|") + kLogTarget +
                          "|Background work still running after 500 ms is left behind"),
              1u);
    // Lets the caller know that a thread is still at work although stop succeeded.
    EXPECT_TRUE(rig.handle().work_left_behind());
    // Once the call returns, the runtime left behind is freed.
    EXPECT_TRUE(eventually([&] { return runtime_gone.expired(); }, 5s));
}

// An exception that escapes the runtime would end the process without a word. It is logged,
// the window is asked to close, and `stop` reports it, so that the process ends with status 1.
TEST(SpawnBackgroundRuntime, AnEscapedExceptionClosesTheWindowAndStopReportsIt) {
    struct Case {
        std::string name;
        std::function<void(boost::asio::io_context&)> hook;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a runtime worker's handler",
         [](boost::asio::io_context& io) {
             boost::asio::post(io, [] { throw std::runtime_error("boom"); });
         },
         "A runtime worker thread ended by an exception: boom"},
        {"the background thread itself",
         [](boost::asio::io_context&) { throw std::logic_error("bang"); },
         "The background thread ended by an exception: bang"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pellion::testing::LogCapture logs;
        pellion::testing::StationRig rig(
            {.runs = pellion::testing::RigPart::Runtime,
             .plugged = false,
             .override_peers = [&](background_thread::BackgroundOverrides& peers) {
                 peers.on_tasks_spawned = c.hook;
             }});
        auto ui = rig.handle().get_ui_context_container();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(ui->mutex);
            return ui->close_requested;
        }));
        EXPECT_EQ(logs->count(std::string("ERROR|") + kLogTarget + "|" + c.text), 1u);
        auto stopped = rig.stop();
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(),
                  "Failed to join with background BLE thread: " + c.text);
    }
}

// A start that failed: the thread ended by itself and its stop channel is gone. `stop` reports
// why instead of only that the stop could not be sent.
TEST(DefaultHandle, StopAfterAFailedStartReportsTheStartsError) {
    auto [stop_tx, stop_rx] = core::bounded_queue<models::StopRequest>(1);
    auto [battery_tx, battery_rx] = core::broadcast<models::Battery>(1);
    auto [pcb_tx, pcb_rx] = core::broadcast<models::OrvitPcb>(1);
    auto [status_tx, status_rx] = core::bounded_queue<models::AssemblyStatus>(1);
    auto [print_tx, print_rx] = core::bounded_queue<models::PrintRequest>(1);
    auto outcome = std::make_shared<background_thread::ThreadOutcome>();
    std::thread thread([outcome, rx = std::move(stop_rx)]() mutable {
        outcome->failure = "Creating asynchronous runtime: out of threads";
        rx.close();
    });
    background_thread::DefaultBackgroundThreadHandle handle(
        background_thread::JoinHandle{std::move(thread), outcome}, std::move(stop_tx),
        std::make_shared<station::ProductSelectionCell>(), std::move(pcb_rx), std::move(battery_rx),
        std::move(status_rx), std::make_shared<station::LabelDesk>(std::move(print_tx), nullptr),
        std::make_shared<station::UiContextCell>());
    auto stopped = handle.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              "Failed to join with background BLE thread: Creating asynchronous runtime: out of "
              "threads");
    EXPECT_FALSE(handle.work_left_behind());
}

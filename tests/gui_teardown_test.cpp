// The window's ways out: a frame that throws still runs the exit callback and tears the window
// down, and ends the station's run only after that callback (the station's callback stops its
// background first); a repaint request racing the teardown never reaches GLFW once it is gone
// (run under ThreadSanitizer too).

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/station_exit.hpp"
#include "gui/window.hpp"
#include "models/station_types.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

// Xlib's macros clash with gtest's names: include it last.
#include "station/ui_context.hpp"
#include "support/x_display.hpp"

using namespace pellion;

namespace {

// Shares its GUI context as the station does, asks for a close after `frames` frames (or throws
// there), and takes the context out of the cell on exit.
class TestApp final : public gui::App {
  public:
    TestApp(station::UiContextContainer cell, int frames, bool throws, std::atomic<int>& exits)
        : cell_(std::move(cell)), frames_(frames), throws_(throws), exits_(&exits) {}

    void update(gui::Frame& frame) override {
        {
            std::lock_guard lock(cell_->mutex);
            if (!cell_->context) cell_->context = frame.context;
        }
        if (++seen_ < frames_) {
            frame.context->request_repaint();  // the next frame
            return;
        }
        if (throws_) throw std::runtime_error("frame failed");
        frame.context->request_close();
    }
    core::Result<void> on_exit() override {
        LOG_INFO("pellion::test", "Exit callback ran");
        ++*exits_;
        std::lock_guard lock(cell_->mutex);
        cell_->context.reset();
        return {};
    }

  private:
    station::UiContextContainer cell_;
    int frames_;
    bool throws_;
    std::atomic<int>* exits_;
    int seen_ = 0;
};

// An X server of the test's own that does not reset between the windows: a shared one resets
// when its last client leaves, and a window opened right then fails.
class OwnDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(server_.name().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", server_.name().c_str(), 1);
    }
    pellion::testing::TempDir dir_;
    pellion::testing::PrivateDisplay server_{dir_ / "x", "1024x768x24"};
};

}  // namespace

using WindowTeardown = OwnDisplay;

TEST_F(WindowTeardown, FrameThatThrowsStillRunsTheExitAndTearsDown) {
    auto cell = std::make_shared<station::UiContextCell>();
    std::atomic<int> exits{0};
    EXPECT_THROW(
        {
            auto r = gui::run_native(
                {}, [&] { return std::make_unique<TestApp>(cell, 3, true, exits); });
            (void)r;
        },
        std::runtime_error);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(cell->context) << "the context stayed in the cell";
    // Torn down: the toolkit starts again from scratch.
    auto again =
        gui::run_native({}, [&] { return std::make_unique<TestApp>(cell, 2, false, exits); });
    EXPECT_TRUE(again) << again.error().full();
    EXPECT_EQ(exits.load(), 2);
}

// The station's run around the window, as the program's entry point runs it: the frame's
// exception comes out of the run as one ERROR line after the exit callback's work, and as
// status 1.
TEST_F(WindowTeardown, FrameThatThrowsEndsTheStationsRunAfterTheExitCallback) {
    pellion::testing::LogCapture logs;
    auto cell = std::make_shared<station::UiContextCell>();
    std::atomic<int> exits{0};
    const core::RunOutcome outcome = core::run_catching("pellion", [&] {
        auto r =
            gui::run_native({}, [&] { return std::make_unique<TestApp>(cell, 3, true, exits); });
        return r ? 0 : 2;
    });
    EXPECT_EQ(outcome, (core::RunOutcome{1, true}));
    EXPECT_EQ(exits.load(), 1);
    const std::vector<std::string> lines = logs->lines();
    const auto exited =
        std::find(lines.begin(), lines.end(), "INFO|pellion::test|Exit callback ran");
    const auto error = std::find(lines.begin(), lines.end(),
                                 "ERROR|pellion|The station ended by an exception: frame failed");
    ASSERT_NE(error, lines.end());
    EXPECT_LT(exited, error) << "the exit callback ran first";
    EXPECT_EQ(logs->count_containing("ERROR|"), 1u);
}

TEST_F(WindowTeardown, RepaintRequestsRacingTheTeardownNeverReachAToolkitThatIsGone) {
    pellion::testing::LogCapture logs;
    auto cell = std::make_shared<station::UiContextCell>();
    std::atomic<bool> done{false};
    std::atomic<int> exits{0};
    std::vector<std::thread> background;
    for (int i = 0; i < 3; ++i)
        background.emplace_back([&] {
            while (!done) request_repaint(cell);
        });
    for (int round = 0; round < 5; ++round) {
        auto r = gui::run_native(
            {}, [&] { return std::make_unique<TestApp>(cell, 2 + round, false, exits); });
        EXPECT_TRUE(r) << r.error().full();
    }
    done = true;
    for (auto& t : background) t.join();
    EXPECT_EQ(exits.load(), 5);
    // A request after glfwTerminate would be reported through the error callback.
    EXPECT_EQ(logs->count_containing("GLFW error"), 0u);
}

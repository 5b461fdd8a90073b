// The shared health cell: which printer state wins when the jobs and the queue disagree, and
// that only changes are logged and repainted.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/station_health.hpp"

#include "support/log_capture.hpp"

using namespace pellion;

namespace {

// Stands in for the window and counts how often the cell asks for a frame. The counter is atomic,
// so requests from several threads would still add up.
class CountingContext : public GuiContext {
  public:
    void request_repaint() override { ++repaints; }
    std::atomic<int> repaints{0};
};

using Kind = QueueReport::Kind;
using Step = std::function<void(StationHealthCell&)>;

const Step accepted = [](StationHealthCell& c) { c.print_accepted(); };
const Step failed = [](StationHealthCell& c) { c.print_failed("K03X", Error("job refused")); };
const Step fine = [](StationHealthCell& c) { c.queue_reported({Kind::Fine, {}}); };
const Step stopped = [](StationHealthCell& c) {
    c.queue_reported({Kind::Offline, "the queue is stopped"});
};
const Step unanswered = [](StationHealthCell& c) {
    c.queue_reported({Kind::Unanswered, "no answer"});
};

struct PrinterCase {
    const char* name;
    std::vector<Step> steps;
    PeerState state;
    std::string error;
};

class Fixture : public ::testing::Test {
  protected:
    Fixture() { ui->context = context; }
    pellion::testing::LogCapture logs;
    std::shared_ptr<CountingContext> context = std::make_shared<CountingContext>();
    UiContextContainer ui = std::make_shared<UiContextCell>();
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
    StationHealthCell cell{ui, [this] { return now; }};
};

}  // namespace

TEST_F(Fixture, PrinterStateFromJobsAndQueue) {
    // State and error are judged separately. The error is the latest one received and stays after
    // recovery, so a failed job followed by an accepted one is Ready with "job refused" still in
    // place. A stopped queue followed by a failed job stays Offline but shows the job's error.
    const std::vector<PrinterCase> cases = {
        {"nothing yet", {}, PeerState::Unknown, ""},
        {"queue fine", {fine}, PeerState::Ready, ""},
        {"job accepted", {accepted}, PeerState::Ready, ""},
        {"job failed", {failed}, PeerState::Failing, "job refused"},
        {"failed job holds over a fine queue", {failed, fine}, PeerState::Failing, "job refused"},
        {"accepted job ends the failure", {failed, accepted}, PeerState::Ready, "job refused"},
        {"stopped queue wins over an accepted job",
         {accepted, stopped},
         PeerState::Offline,
         "the queue is stopped"},
        {"stopped queue wins over a failed job",
         {stopped, failed},
         PeerState::Offline,
         "job refused"},
        {"queue started again: the failed job shows",
         {failed, stopped, fine},
         PeerState::Failing,
         "job refused"},
        {"unanswered poll", {unanswered}, PeerState::Failing, "no answer"},
        {"accepted job shows the server answers",
         {unanswered, accepted},
         PeerState::Ready,
         "no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cell for each row keeps the states of earlier rows out of it.
        StationHealthCell fresh;
        for (const auto& step : c.steps) step(fresh);
        EXPECT_EQ(fresh.get().printer.state, c.state);
        EXPECT_EQ(fresh.get().printer.error, c.error);
    }
}

TEST_F(Fixture, OnlyChangesAreLoggedAndRepainted) {
    for (int i = 0; i < 3; ++i) cell.scanner_missing(Error("Opening", Error("No such file")));
    now += std::chrono::seconds(5);
    cell.scanner_missing(Error("Opening", Error("Permission denied")));
    const PeerHealth scanner = cell.get().scanner;
    EXPECT_EQ(scanner.state, PeerState::Missing);
    // The tooltip has the last error and its time, though the state did not change.
    EXPECT_EQ(scanner.error, "Opening: Permission denied");
    EXPECT_EQ(scanner.error_time, now);
    cell.scanner_ready();
    cell.scanner_ready();
    cell.companion_unreachable(Error("GET /x", Error("Connection refused")));
    cell.companion_ready();

    EXPECT_EQ(logs->lines(),
              (std::vector<std::string>{
                  "INFO|pellion::station_health|Scanner missing: Opening: No such file",
                  "INFO|pellion::station_health|Scanner ready",
                  "INFO|pellion::station_health|Companion unreachable: GET /x: "
                  "Connection refused",
                  "INFO|pellion::station_health|Companion ready",
              }));
    EXPECT_EQ(context->repaints, 4);
}

TEST_F(Fixture, EveryFailedPrintRequestIsNumberedWithItsText) {
    cell.print_failed("K03ABCDEFGHIJ", Error("Printing barcode", Error("refused")));
    cell.print_failed("K03ABCDEFGHIJ", Error("Printing barcode", Error("refused")));
    cell.print_failed("R07ABCDEFGHIJ", Error("Printing barcode", Error("refused")));
    EXPECT_EQ(cell.get().last_print_failure, (PrintFailure{3, "R07ABCDEFGHIJ"}));
    EXPECT_EQ(logs->count_containing("Printer failing: Printing barcode: refused"), 1u);
    // Each failure is news for the window's note, so each asks for a frame.
    EXPECT_EQ(context->repaints, 4);
}

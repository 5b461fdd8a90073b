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

#include "station/health_cell.hpp"
#include "station/ui_context.hpp"
#include "support/log_capture.hpp"

using namespace pellion;

namespace {

class CountingContext : public station::GuiContext {
  public:
    void request_repaint() override { ++repaints; }
    std::atomic<int> repaints{0};
};

using Kind = models::QueueReport::Kind;
using Step = std::function<void(station::StationHealthCell&)>;

const Step accepted = [](station::StationHealthCell& c) { c.print_accepted(); };
const Step failed = [](station::StationHealthCell& c) {
    c.print_failed(core::Error("job refused"));
};
const Step fine = [](station::StationHealthCell& c) { c.queue_reported({Kind::Fine, {}}); };
const Step stopped = [](station::StationHealthCell& c) {
    c.queue_reported({Kind::Offline, "the queue is stopped"});
};
const Step unanswered = [](station::StationHealthCell& c) {
    c.queue_reported({Kind::Unanswered, "no answer"});
};

struct PrinterCase {
    const char* name;
    std::vector<Step> steps;
    models::PeerState state;
    std::string error;
};

class Fixture : public ::testing::Test {
  protected:
    Fixture() { ui->context = context; }
    pellion::testing::LogCapture logs;
    std::shared_ptr<CountingContext> context = std::make_shared<CountingContext>();
    station::UiContextContainer ui = std::make_shared<station::UiContextCell>();
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
    std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
    station::StationHealthCell cell{ui, [this] { return now; }, [this] { return steady; }};
};

}  // namespace

TEST_F(Fixture, PrinterStateFromJobsAndQueue) {
    const std::vector<PrinterCase> cases = {
        {"nothing yet", {}, models::PeerState::Unknown, ""},
        {"queue fine", {fine}, models::PeerState::Ready, ""},
        {"job accepted", {accepted}, models::PeerState::Ready, ""},
        {"job failed", {failed}, models::PeerState::Failing, "job refused"},
        {"failed job holds over a fine queue",
         {failed, fine},
         models::PeerState::Failing,
         "job refused"},
        {"accepted job ends the failure",
         {failed, accepted},
         models::PeerState::Ready,
         "job refused"},
        {"stopped queue wins over an accepted job",
         {accepted, stopped},
         models::PeerState::Offline,
         "the queue is stopped"},
        {"stopped queue wins over a failed job",
         {stopped, failed},
         models::PeerState::Offline,
         "job refused"},
        {"queue started again: the failed job shows",
         {failed, stopped, fine},
         models::PeerState::Failing,
         "job refused"},
        {"unanswered poll", {unanswered}, models::PeerState::Failing, "no answer"},
        {"accepted job shows the server answers",
         {unanswered, accepted},
         models::PeerState::Ready,
         "no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        station::StationHealthCell fresh;
        for (const auto& step : c.steps) step(fresh);
        EXPECT_EQ(fresh.get().printer.state, c.state);
        EXPECT_EQ(fresh.get().printer.error, c.error);
    }
}

// The printer's own state reasons on the health entry: over a stopped queue and a failed job,
// a warning under both; the hover's time says since when; each change logged once; a state that
// clears goes back to ready by itself.
TEST_F(Fixture, PrinterConditionShowsSinceWhenAndClearsByItself) {
    using C = models::PrinterCondition;
    auto condition = [](C c, std::string reason, std::vector<std::string> reasons,
                        Kind kind = Kind::Fine) {
        return models::QueueReport{.kind = kind,
                                   .detail = kind == Kind::Offline ? "the queue is stopped" : "",
                                   .condition = c,
                                   .condition_reason = std::move(reason),
                                   .reasons = std::move(reasons)};
    };
    const auto empty = condition(C::OutOfLabels, "media-empty", {"media-empty-error"});
    cell.print_accepted();
    const auto since = now;
    cell.queue_reported(empty);
    now += std::chrono::seconds(5);
    cell.queue_reported(empty);
    models::PeerHealth printer = cell.get().printer;
    EXPECT_EQ(printer.state, models::PeerState::OutOfLabels);
    EXPECT_EQ(printer.error, "printer-state-reasons: media-empty-error");
    EXPECT_EQ(printer.error_time, since);

    // The print server stops the queue after the failed job: the printer's word still shows.
    now += std::chrono::seconds(5);
    cell.print_failed(core::Error("job aborted"));
    cell.queue_reported(
        condition(C::OutOfLabels, "media-empty", {"media-empty-error", "paused"}, Kind::Offline));
    EXPECT_EQ(cell.get().printer.state, models::PeerState::OutOfLabels);

    // Labels loaded, the queue started, a job printed: ready by itself.
    cell.queue_reported(condition(C::None, "", {"none"}));
    cell.print_accepted();
    EXPECT_EQ(cell.get().printer.state, models::PeerState::Ready);

    // Warnings: amber under a failed job; another reason is another entry, logged anew.
    cell.queue_reported(condition(C::LabelsLow, "media-low", {"media-low-warning"}));
    EXPECT_EQ(cell.get().printer.state, models::PeerState::Warning);
    EXPECT_EQ(cell.get().printer.reason, "media-low");
    cell.queue_reported(condition(C::Warning, "toner-low", {"toner-low-warning"}));
    EXPECT_EQ(cell.get().printer.reason, "toner-low");
    cell.print_failed(core::Error("job refused"));
    EXPECT_EQ(cell.get().printer.state, models::PeerState::Failing);
    cell.queue_reported(condition(C::Fault, "marker-supply-empty", {"marker-supply-empty-error"}));
    EXPECT_EQ(cell.get().printer.state, models::PeerState::Fault);

    const auto lines = logs->lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO|pellion::station_health|Printer ready",
                         "INFO|pellion::station_health|Printer out_of_labels: "
                         "printer-state-reasons: media-empty-error",
                         // The labels loaded, the aborted job shows until the next one prints.
                         "INFO|pellion::station_health|Printer failing: job aborted",
                         "INFO|pellion::station_health|Printer ready",
                         "INFO|pellion::station_health|Printer warning: printer-state-reasons: "
                         "media-low-warning",
                         "INFO|pellion::station_health|Printer warning: printer-state-reasons: "
                         "toner-low-warning",
                         "INFO|pellion::station_health|Printer failing: job refused",
                         "INFO|pellion::station_health|Printer fault: printer-state-reasons: "
                         "marker-supply-empty-error",
                     }));
}

TEST_F(Fixture, OnlyChangesAreLoggedAndRepainted) {
    for (int i = 0; i < 3; ++i)
        cell.scanner_missing(core::Error("Opening", core::Error("No such file")));
    now += std::chrono::seconds(5);
    cell.scanner_missing(core::Error("Opening", core::Error("Permission denied")));
    const models::PeerHealth scanner = cell.get().scanner;
    EXPECT_EQ(scanner.state, models::PeerState::Missing);
    // The tooltip has the last error and its time, though the state did not change.
    EXPECT_EQ(scanner.error, "Opening: Permission denied");
    EXPECT_EQ(scanner.error_time, now);
    cell.scanner_ready();
    cell.scanner_ready();
    cell.companion_unreachable(core::Error("GET /x", core::Error("Connection refused")));
    cell.companion_answered(200);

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

// Only a 2xx answer ends a refusal: other answers (a mapping's 404) leave it standing.
TEST_F(Fixture, RefusedReportShowsRefusingUntilATwoHundredAnswer) {
    const core::Error refusal(
        "Failed to submit battery assignment to zorbin-companion: status code "
        "500 Internal Server Error");
    const core::Error other("Failed: status code 503 Service Unavailable");
    struct Case {
        const char* name;
        std::function<void(station::StationHealthCell&)> steps;
        models::PeerState state;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"refused", [&](auto& c) { c.companion_answered(500, &refusal); },
         models::PeerState::Refusing, 500},
        {"a 404 leaves the refusal",
         [&](auto& c) {
             c.companion_answered(500, &refusal);
             c.companion_answered(404);
         },
         models::PeerState::Refusing, 500},
        {"a 201 ends it",
         [&](auto& c) {
             c.companion_answered(500, &refusal);
             c.companion_answered(201);
         },
         models::PeerState::Ready, 500},
        {"a 404 alone is an answer", [&](auto& c) { c.companion_answered(404); },
         models::PeerState::Ready, 0},
        {"unreachable, then refused with another status",
         [&](auto& c) {
             c.companion_unreachable(core::Error("Connection refused"));
             c.companion_answered(500, &refusal);
             c.companion_answered(503, &other);
         },
         models::PeerState::Refusing, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        station::StationHealthCell fresh;
        c.steps(fresh);
        EXPECT_EQ(fresh.get().companion.state, c.state);
        EXPECT_EQ(fresh.get().companion.refused_status, c.status);
    }

    const std::size_t before = logs->lines().size();
    cell.companion_answered(500, &refusal);
    cell.companion_answered(500, &refusal);
    cell.companion_answered(503, &other);
    cell.companion_answered(200);
    const auto lines = logs->lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        (std::vector<std::string>{
            "INFO|pellion::station_health|Companion refusing: " + refusal.one_line(),
            "INFO|pellion::station_health|Companion refusing: " + other.one_line(),
            "INFO|pellion::station_health|Companion ready",
        }));
}

TEST_F(Fixture, SlowExchangeShowsNotAnsweringOverTheStateUntilItEnds) {
    cell.companion_answered(200);
    const auto first = cell.exchange_began(models::SlowPeer::Companion);
    steady += std::chrono::seconds(3);
    const auto second = cell.exchange_began(models::SlowPeer::Companion);
    steady += std::chrono::seconds(2);
    cell.check_slow_exchanges();
    EXPECT_EQ(shown_state(cell.get().companion), models::PeerState::Ready) << "5 s is not slow yet";

    steady += std::chrono::milliseconds(100);
    cell.check_slow_exchanges();
    cell.check_slow_exchanges();
    models::PeerHealth companion = cell.get().companion;
    EXPECT_EQ(shown_state(companion), models::PeerState::NotAnswering);
    EXPECT_EQ(companion.state, models::PeerState::Ready);
    EXPECT_EQ(companion.outstanding_since,
              std::chrono::steady_clock::time_point(std::chrono::hours(1)));
    EXPECT_EQ(shown_state(cell.get().printer), models::PeerState::Unknown);

    // The oldest ends; the other has waited 2.1 s only.
    cell.exchange_ended(models::SlowPeer::Companion, first);
    companion = cell.get().companion;
    EXPECT_EQ(shown_state(companion), models::PeerState::Ready);
    ASSERT_TRUE(companion.outstanding_since);
    EXPECT_EQ(steady - *companion.outstanding_since, std::chrono::milliseconds(2100));
    cell.exchange_ended(models::SlowPeer::Companion, second);
    EXPECT_FALSE(cell.get().companion.outstanding_since);

    EXPECT_EQ(logs->count_containing("Companion not answering: no answer for 5 s"), 1u);
    EXPECT_EQ(logs->count_containing("Companion answered after 5 s"), 1u);
}

// The token a coroutine holds ends its exchange however the coroutine goes.
TEST(WatchExchange, EndsTheExchangeWhenDroppedAndWatchesNothingWithoutACell) {
    auto cell = std::make_shared<station::StationHealthCell>();
    {
        auto token = station::watch_exchange(cell, models::SlowPeer::Printer);
        EXPECT_TRUE(token);
        EXPECT_TRUE(cell->get().printer.outstanding_since);
    }
    EXPECT_FALSE(cell->get().printer.outstanding_since);
    EXPECT_FALSE(station::watch_exchange(nullptr, models::SlowPeer::Printer));
}

// The queue's state as the print server tells it, and what the health line makes of it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tasks/barcode_printer/queue_watch.hpp"

#include "support/files.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::tasks::barcode_printer;
using pellion::testing::PrivateCupsd;
using pellion::testing::run_task;

namespace {

core::Result<QueueState> ask(const std::string& uri) {
    auto client = PrinterClient::from_uri(uri);
    if (!client) return std::unexpected(client.error());
    return run_task(query_queue_state(*client));
}

}  // namespace

TEST(QueueReport, OfflineWhenStoppedRejectingOrItsPrinterIsOffline) {
    using Kind = models::QueueReport::Kind;
    struct Case {
        QueueState state;
        Kind kind;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {{3, true, {"none"}}, Kind::Fine, ""},
        {{4, true, {"media-low-warning"}}, Kind::Fine, ""},
        {{5, true, {"paused"}}, Kind::Offline, "the queue is stopped"},
        {{3, false, {"none"}}, Kind::Offline, "the queue is not accepting jobs"},
        {{3, true, {"offline-report"}}, Kind::Offline, "the printer is offline (offline-report)"},
        {{5, false, {"paused", "offline-report"}},
         Kind::Offline,
         "the queue is stopped, the queue is not accepting jobs, the printer is offline "
         "(offline-report)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const models::QueueReport report = queue_report(c.state);
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(report.detail, c.detail);
    }
}

// The printer's own state reasons: named faults first, any other error, warnings, and the
// reports and the print server's plain words left out.
TEST(QueueReport, PrinterConditionFromItsStateReasons) {
    using C = models::PrinterCondition;
    struct Case {
        std::vector<std::string> reasons;
        C condition;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"none"}, C::None, ""},
        {{"paused"}, C::None, ""},
        {{"media-empty-report", "toner-low-report"}, C::None, ""},
        {{"media-empty-error"}, C::OutOfLabels, "media-empty"},
        {{"media-empty"}, C::OutOfLabels, "media-empty"},
        {{"media-needed-error", "paused"}, C::OutOfLabels, "media-needed"},
        {{"media-jam-error"}, C::Jammed, "media-jam"},
        {{"cover-open-error"}, C::CoverOpen, "cover-open"},
        {{"door-open"}, C::CoverOpen, "door-open"},
        {{"cover-open-warning"}, C::Warning, "cover-open"},
        {{"marker-supply-empty-error"}, C::Fault, "marker-supply-empty"},
        {{"media-low-warning"}, C::LabelsLow, "media-low"},
        {{"media-low-report"}, C::None, ""},
        {{"toner-low-warning"}, C::Warning, "toner-low"},
        {{"toner-low-warning", "media-low-warning"}, C::LabelsLow, "media-low"},
        // The worst wins whatever the order.
        {{"media-low-warning", "cover-open-error", "media-empty-error"},
         C::OutOfLabels,
         "media-empty"},
        {{"other-error", "media-jam-error"}, C::Jammed, "media-jam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reasons));
        const models::QueueReport report = queue_report({4, true, c.reasons});
        EXPECT_EQ(report.condition, c.condition);
        EXPECT_EQ(report.condition_reason, c.reason);
        EXPECT_EQ(report.reasons, c.reasons);
        EXPECT_EQ(report.kind, models::QueueReport::Kind::Fine);
    }
    // A stopped queue keeps its offline word beside the printer's condition.
    const models::QueueReport stopped = queue_report({5, true, {"media-empty-error", "paused"}});
    EXPECT_EQ(stopped.kind, models::QueueReport::Kind::Offline);
    EXPECT_EQ(stopped.condition, C::OutOfLabels);
}

// The real print server's answers as the queue is stopped, rejects jobs, is unknown or the
// server is gone.
TEST(QueueState, FromTheRealPrintServer) {
    pellion::testing::PrivateCupsd cupsd;
    auto idle = ask(cupsd.printer_uri());
    ASSERT_TRUE(idle) << idle.error().full();
    EXPECT_EQ(idle->printer_state, 3);
    EXPECT_TRUE(idle->accepting_jobs);
    EXPECT_EQ(queue_report(*idle).kind, models::QueueReport::Kind::Fine);

    cupsd.disable();
    auto stopped = ask(cupsd.printer_uri());
    ASSERT_TRUE(stopped) << stopped.error().full();
    EXPECT_EQ(stopped->printer_state, 5);
    EXPECT_EQ(queue_report(*stopped).detail, "the queue is stopped");
    cupsd.enable();

    cupsd.reject_jobs();
    auto rejecting = ask(cupsd.printer_uri());
    ASSERT_TRUE(rejecting) << rejecting.error().full();
    EXPECT_FALSE(rejecting->accepting_jobs);
    cupsd.accept_jobs();

    auto unknown = ask(cupsd.printer_uri("QL-700"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().chain(),
              (std::vector<std::string>{"Requesting printer state",
                                        "The print server answered client-error-not-found"}));

    cupsd.stop();
    auto down = ask(cupsd.printer_uri());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().chain().front(), "Requesting printer state");
    EXPECT_NE(down.error().one_line().find("Connection refused"), std::string::npos)
        << down.error().one_line();
}

// A printer that runs out of labels with a job in hand, as its driver tells the real print
// server: the queue's answer says so while the job waits, and nothing once labels are loaded
// and the job printed. A warning the printer gives shows as one.
TEST(QueueState, ThePrintersOwnReasonsThroughTheRealPrintServer) {
    using namespace std::chrono_literals;
    pellion::testing::PrivateCupsd cupsd(false);
    pellion::testing::TempDir control;
    cupsd.add_test_printer_queue(PrivateCupsd::kQueue, control.path());
    pellion::testing::write_file(control / "hold", "media-empty-error\n");
    auto client = PrinterClient::from_uri(cupsd.printer_uri());
    ASSERT_TRUE(client);
    const PrintDocument document{std::make_shared<const std::string>("%PDF-1.4 label\n")};
    auto job = run_task(submit_print_job(*client, document, "operator"));
    ASSERT_TRUE(job) << job.error().cause.full();

    models::QueueReport report;
    auto reported = [&](models::PrinterCondition condition) {
        return pellion::testing::eventually(
            [&] {
                auto state = ask(cupsd.printer_uri());
                if (state) report = queue_report(*state);
                return state && report.condition == condition;
            },
            10s);
    };
    ASSERT_TRUE(reported(models::PrinterCondition::OutOfLabels)) << cupsd.error_log();
    EXPECT_EQ(report.condition_reason, "media-empty");
    EXPECT_EQ(report.kind, models::QueueReport::Kind::Fine);

    pellion::testing::write_file(control / "go", "");
    ASSERT_TRUE(reported(models::PrinterCondition::None)) << cupsd.error_log();
    EXPECT_TRUE(pellion::testing::eventually(
        [&] { return std::filesystem::exists(control / ("job-" + std::to_string(job->value))); },
        10s));

    std::filesystem::remove(control / "go");
    pellion::testing::write_file(control / "hold", "cover-open-warning\n");
    ASSERT_TRUE(run_task(submit_print_job(*client, document, "operator")));
    ASSERT_TRUE(reported(models::PrinterCondition::Warning)) << cupsd.error_log();
    EXPECT_EQ(report.condition_reason, "cover-open");
    pellion::testing::write_file(control / "go", "");
}

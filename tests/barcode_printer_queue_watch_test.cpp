// The queue's state as the print server tells it, and what the health line makes of it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tasks/barcode_printer/queue_watch.hpp"

#include "support/private_cupsd.hpp"
#include "support/run_task.hpp"

using namespace pellion;
using namespace pellion::tasks::barcode_printer;
using pellion::testing::run_task;

namespace {

Result<QueueState> ask(const std::string& uri) {
    auto client = PrinterClient::from_uri(uri);
    if (!client) return std::unexpected(client.error());
    return run_task(query_queue_state(*client));
}

}  // namespace

TEST(QueueReport, OfflineWhenStoppedRejectingOrItsPrinterIsOffline) {
    using Kind = QueueReport::Kind;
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
        const QueueReport report = queue_report(c.state);
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(report.detail, c.detail);
    }
}

// The real print server's answers as the queue is stopped, rejects jobs, is unknown or the
// server is gone.
TEST(QueueState, FromTheRealPrintServer) {
    pellion::testing::PrivateCupsd cupsd;
    auto idle = ask(cupsd.printer_uri());
    ASSERT_TRUE(idle) << idle.error().full();
    EXPECT_EQ(idle->printer_state, 3);
    EXPECT_TRUE(idle->accepting_jobs);
    EXPECT_EQ(queue_report(*idle).kind, QueueReport::Kind::Fine);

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

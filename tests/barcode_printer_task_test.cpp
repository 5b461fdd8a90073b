#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_ipp_server.hpp"
#include "support/files.hpp"
#include "support/ipp_attributes.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/scripted_server.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"

using namespace pellion;
using namespace pellion::tasks::barcode_printer;
using namespace std::chrono_literals;
using pellion::testing::fail_on;
using pellion::testing::FakeIppServer;
using pellion::testing::IppReply;
using pellion::testing::ReceivedIpp;
namespace fs = std::filesystem;

namespace {

const std::string kLogTarget = "pellion::tasks::barcode_printer";

using pellion::testing::eventually;
using pellion::testing::read_file;

std::string pdf_text(const fs::path& pdf) {
    // The final "-" makes pdftotext write to standard output, where run() picks the text up.
    return pellion::testing::run("pdftotext " + pellion::testing::quote(pdf.string()) + " -").out;
}

// A BarcodePrinter whose receive loop runs on two worker threads, as on the station, with
// its label in a temporary folder of its own.
class RunningPrinter {
  public:
    explicit RunningPrinter(const std::string& printer_uri) {
        auto [tx, rx] = core::bounded_queue<models::PrintRequest>(1);
        tx_.emplace(std::move(tx));
        BarcodePrinterConfig config;
        config.temp_dir = [dir = dir_.path()] { return dir; };
        config.user_name = [] { return std::optional<std::string>("tester"); };
        auto client = PrinterClient::from_uri(printer_uri);
        if (!client) throw std::runtime_error(client.error().one_line());
        printer_.emplace(*client, std::move(rx), pool_, std::move(config));
        start();
    }
    ~RunningPrinter() {
        halt();
        pool_.join();
    }

    // Stops the task where it is, as the runtime's shutdown does.
    void halt() {
        // The loop stays suspended wherever it was waiting; no error is delivered to it. Nothing
        // calls restart() on io_, so a start() after this would run nothing.
        io_.stop();
        for (auto& t : threads_) t.join();
        // Makes a second halt() harmless: the destructor calls it again after a test has, and
        // joining a thread twice throws.
        threads_.clear();
    }
    UnprintedWork take_unprinted() { return printer_->take_unprinted(); }

    // Runs the receive loop (again, as the supervisor would after a failure).
    void start() {
        result_ = {};
        done_ = result_.get_future();
        asio::co_spawn(io_, printer_->wait_for_barcode(),
                       [this](std::exception_ptr e, core::Result<void> r) {
                           if (e) std::rethrow_exception(e);
                           result_.set_value(std::move(r));
                       });
        if (threads_.empty()) {
            for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        }
    }

    void send(std::string text, std::uint32_t copies) {
        ASSERT_FALSE(tx_->send(models::PrintRequest{std::move(text), copies}));
    }
    void drop_sender() { tx_.reset(); }

    // The error the receive loop returned, or nothing within the time limit.
    std::optional<core::Result<void>> ended(std::chrono::milliseconds limit = 10s) {
        if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return done_.get();
    }

    // The same path for each request, so the file holds the latest label written.
    fs::path label() const { return dir_.path() / kLabelFileName; }

  private:
    pellion::testing::TempDir dir_;
    asio::thread_pool pool_{2};
    std::optional<core::QueueSender<models::PrintRequest>> tx_;
    std::optional<BarcodePrinter> printer_;
    std::promise<core::Result<void>> result_;
    std::future<core::Result<void>> done_;
    // Declared after printer_ and result_ and so destroyed before them: a loop still suspended in
    // io_ is taken down while the objects it refers to exist.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

std::string page_size(const pellion::testing::PrivateCupsd& cupsd, int job_id) {
    auto attrs = pellion::testing::job_attributes(cupsd, job_id);
    ipp_attribute_t* a =
        attrs ? ippFindAttribute(attrs.get(), "PageSize", IPP_TAG_CHARSET) : nullptr;
    return a ? ippGetString(a, 0, nullptr) : "<none>";
}

}  // namespace

TEST(BarcodePrinterTask, RequestOnTheChannelBecomesOneJobInTheQueue) {
    pellion::testing::PrivateCupsd cupsd;
    pellion::testing::LogCapture logs;
    RunningPrinter printer(cupsd.printer_uri());
    printer.send("R04A1B2C3D4E5", 1);

    // The private server starts with no jobs, so the first one is number 1 below.
    ASSERT_TRUE(eventually([&] { return cupsd.spooled_job_ids().size() == 1; }, 5s));
    EXPECT_TRUE(eventually([&] { return page_size(cupsd, 1) == "23x23mm"; }, 5s));
    // The document is complete once the server has taken all of it.
    EXPECT_TRUE(eventually(
        [&] { return cupsd.read_spooled_document(1) == read_file(printer.label()); }, 5s));
    EXPECT_EQ(logs->count("INFO|" + kLogTarget +
                          "|Barcode data received R04A1B2C3D4E5. Generating PDF and sending to "
                          "printer now..."),
              1u);
    EXPECT_FALSE(printer.ended(200ms)) << "the loop goes on after a request";
}

// Requests are handled in order: when the second one is printed, the first is long done.
TEST(BarcodePrinterTask, CopiesAreSeparateJobsAndZeroCopiesPrintsNothing) {
    pellion::testing::PrivateCupsd cupsd;
    RunningPrinter printer(cupsd.printer_uri());
    // Sent first on purpose: had it printed anything, the two jobs of the next request would not
    // be numbers 1 and 2.
    printer.send("K0212345678", 0);
    printer.send("R10ZZZZ0001", 2);
    ASSERT_TRUE(eventually([&] { return cupsd.spooled_job_ids().size() == 2; }, 5s));
    std::this_thread::sleep_for(700ms);  // no third job on its way
    EXPECT_EQ(cupsd.spooled_job_ids(), (std::vector<int>{1, 2}));
    // Both jobs are byte for byte the label file, so the copies come from one document and not
    // from two renderings.
    EXPECT_EQ(cupsd.read_spooled_document(1), read_file(printer.label()));
    EXPECT_EQ(cupsd.read_spooled_document(2), read_file(printer.label()));
    EXPECT_EQ(page_size(cupsd, 1), "23x23mm");
    EXPECT_EQ(page_size(cupsd, 2), "23x23mm");
    EXPECT_TRUE(pdf_text(printer.label()).starts_with("R10ZZZZ0001\n"))
        << "the last request's label";
}

TEST(BarcodePrinterTask, FailureChains) {
    // 33 bytes need 12 + 33 * 8 = 276 bits, four more than the code can hold.
    const std::string long_text(33, 'q');
    struct Case {
        std::string name;
        std::string text;
        FakeIppServer::Handler server;
        std::function<void(RunningPrinter&)> before;
        std::vector<std::string> chain;
        std::size_t requests;
        bool label_written;
    };
    // The first two fail while the label is made, so the server hears nothing and no file appears.
    // " 1234567 " is nine characters long, but only the seven that are not spaces count. The
    // refused copy fails later, when the file has already been written.
    const std::vector<Case> cases = {
        {"too long",
         long_text,
         FakeIppServer::accept_all,
         {},
         {"Generating label", "Generating QR code for data `" + long_text + "`",
          "Data length = 276 bits, Max capacity = 272 bits"},
         0,
         false},
        {"too short",
         " 1234567 ",
         FakeIppServer::accept_all,
         {},
         {"Generating label", "Creating barcode data from serial number",
          "Serial number too short. Expected at least 8 but got 7 non-whitespace."},
         0,
         false},
        {"first copy refused",
         "R04A1B2C3D4E5",
         fail_on(IPP_OP_PRINT_JOB),
         {},
         {"Printing barcode", "Sending PrintJob request", "HTTP status 500 Internal Server Error"},
         1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIppServer server(c.server);
        RunningPrinter printer(server.printer_uri());
        // An empty std::function is false here; calling it would throw.
        if (c.before) c.before(printer);
        // Two copies are asked for, so the single request in the last case shows that a refused
        // copy stops the ones after it.
        printer.send(c.text, 2);
        auto ended = printer.ended();
        ASSERT_TRUE(ended);
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().chain(), c.chain);
        EXPECT_EQ(server.received().size(), c.requests);
        // symlink_status does not follow a link, and for a missing path it gives a "not found"
        // status instead of throwing.
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(printer.label())), c.label_written);
    }
}

// The read-back is for the log: the print server has the job, so the label counts as printed
// and the next copy goes on.
TEST(BarcodePrinterTask, FailedReadBackIsAWarningAndCostsNoLabel) {
    pellion::testing::LogCapture logs;
    FakeIppServer server(fail_on(IPP_OP_GET_JOB_ATTRIBUTES));
    RunningPrinter printer(server.printer_uri());
    printer.send("R04A1B2C3D4E5", 2);
    // Two copies, each with a print request and a read-back, make four.
    ASSERT_TRUE(eventually([&] { return server.received().size() == 4; }, 5s));
    std::vector<int> operations;
    for (const ReceivedIpp& r : server.received())
        operations.push_back(ippGetOperation(r.ipp.get()));
    EXPECT_EQ(operations, (std::vector<int>{IPP_OP_PRINT_JOB, IPP_OP_GET_JOB_ATTRIBUTES,
                                            IPP_OP_PRINT_JOB, IPP_OP_GET_JOB_ATTRIBUTES}));
    // Polled separately, because the server has the fourth request before the task has the reply
    // it warns about.
    EXPECT_TRUE(eventually([&] {
        return logs->count_containing("WARN|" + kLogTarget +
                                      "|Request print job attributes: HTTP status 500 Internal "
                                      "Server Error") == 2;
    }));
    EXPECT_FALSE(printer.ended(200ms)) << "the loop goes on";
}

TEST(BarcodePrinterTask, ClosedChannelEndsTheLoopEveryTime) {
    FakeIppServer server;
    RunningPrinter printer(server.printer_uri());
    printer.drop_sender();
    // The second pass shows that a restarted loop finds the closed queue again and ends with the
    // same error instead of waiting.
    for (int run = 0; run < 2; ++run) {
        auto ended = printer.ended();
        ASSERT_TRUE(ended);
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().chain(),
                  std::vector<std::string>{"Barcode printer channel disconnected"});
        printer.start();
    }
}

TEST(BarcodePrinterTask, PrintServerDownThenBack) {
    pellion::testing::PrivateCupsd cupsd;
    RunningPrinter printer(cupsd.printer_uri());
    // The server goes down only after the printer was built, so the failure is met when the job is
    // sent.
    cupsd.stop();
    printer.send("R04A1B2C3D4E5", 1);
    auto ended = printer.ended();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().chain(),
              (std::vector<std::string>{"Printing barcode", "Sending PrintJob request",
                                        "Connecting to 127.0.0.1:" + std::to_string(cupsd.port()) +
                                            ": Connection refused"}));

    cupsd.start();
    // The printer keeps the address it was given at the start, so it can only reach the server if
    // that comes back on the same port.
    printer.start();
    printer.send("R04A1B2C3D4E6", 1);
    ASSERT_TRUE(eventually([&] { return cupsd.spooled_job_ids().size() == 1; }, 5s));
    EXPECT_FALSE(printer.ended(600ms));
}

TEST(BarcodePrinterTask, UnprintedWorkCountsCopiesNotYetAcceptedAndWaitingRequests) {
    using pellion::testing::ScriptedServer;
    // The first copy is accepted and read back; the second one is never answered.
    ScriptedServer server([](ScriptedServer::Connection& c, int index) {
        if (!c.read_request()) return;
        if (index < 2) c.send(pellion::testing::accept_all_reply(c.request()));
        c.hold();
    });
    RunningPrinter printer(server.printer_uri());
    printer.send("R04A1B2C3D4E5", 3);
    printer.send("R04A1B2C3D4E6", 2);
    // The third connection proves that the first copy was accepted. Halting sooner could count
    // that copy as unprinted too.
    ASSERT_TRUE(eventually([&] { return server.accepted() == 3; }, 5s));
    // The worker threads must be gone before the printer's remaining work is taken from this
    // thread.
    printer.halt();
    // Two requests and four copies: the first request has 3 - 1 = 2 copies left, as the unanswered
    // one still counts, and the waiting request has 2.
    EXPECT_EQ(printer.take_unprinted(), (UnprintedWork{2, 4}));
    EXPECT_EQ(printer.take_unprinted(), (UnprintedWork{0, 0})) << "taken once";
}

// The label file is for others to read; what is printed is the document in memory. A label
// path that cannot be written safely is one warning, and both copies print.
TEST(BarcodePrinterTask, PlantedLabelPathIsAWarningAndTheCopiesPrint) {
    pellion::testing::LogCapture logs;
    FakeIppServer server;
    RunningPrinter printer(server.printer_uri());
    // The link has to be in place before the request, since the label file is written while the
    // request is handled.
    fs::create_symlink("/etc/passwd", printer.label());
    const std::string passwd = read_file("/etc/passwd");
    printer.send("R04A1B2C3D4E5", 2);
    // The read-back follows its print job, so two of them mean that both copies are through.
    ASSERT_TRUE(eventually([&] { return server.count(IPP_OP_GET_JOB_ATTRIBUTES) == 2; }, 5s));
    EXPECT_EQ(server.count(IPP_OP_PRINT_JOB), 2);
    EXPECT_FALSE(printer.ended(200ms)) << "a failed label";
    // Exactly one warning for two copies: the file is written once per request, not once per copy.
    EXPECT_EQ(logs->count("WARN|" + kLogTarget + "|Label file " + printer.label().string() +
                          " not written (the label is printed all the same): Creating empty PDF "
                          "file: " +
                          printer.label().string() + " is a symbolic link"),
              1u);
    // The link is neither replaced nor followed: it is still there, and the file it points to
    // reads as before.
    EXPECT_TRUE(fs::is_symlink(printer.label()));
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
    // What was printed is the label as made: a PDF with the text on it.
    pellion::testing::TempDir out;
    // The label path holds no PDF here, so the text is checked in the bytes the server received.
    // Read-backs carry no document and are skipped.
    for (const auto& r : server.received()) {
        if (ippGetOperation(r.ipp.get()) != IPP_OP_PRINT_JOB) continue;
        pellion::testing::write_file(out / "printed.pdf", r.document);
        EXPECT_TRUE(pdf_text(out / "printed.pdf").starts_with("R04A1B2C3D4E5\n"));
    }
}

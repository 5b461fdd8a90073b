#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "support/fake_ipp_server.hpp"
#include "support/files.hpp"
#include "support/ipp_attributes.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_peers.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_printer/label.hpp"

using namespace pellion;
using namespace pellion::tasks::barcode_printer;
using pellion::testing::attributes;
using pellion::testing::FakeIppServer;
using pellion::testing::IppReply;
using pellion::testing::job_attributes;
using pellion::testing::kLabelOptions;
using pellion::testing::label_options;
using pellion::testing::ReceivedIpp;
using pellion::testing::run_task;
using pellion::testing::ScriptedServer;
using namespace std::chrono_literals;
using pellion::testing::sorted;
namespace fs = std::filesystem;

namespace {

// Captured lines have the form "LEVEL|target|message", so this must be the exact target the
// printer logs to.
const std::string kLogTarget = "pellion::tasks::barcode_printer";

using pellion::testing::read_file;

// The group tags of `ipp` in wire order, one per run of attributes.
std::vector<ipp_tag_t> groups(ipp_t* ipp) {
    // Attributes without a name are separators and are skipped. Only consecutive equal tags are
    // folded: operation, operation, job gives two entries, and two job groups split by a separator
    // give one.
    std::vector<ipp_tag_t> out;
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a; a = ippNextAttribute(ipp))
        if (ippGetName(a) && (out.empty() || out.back() != ippGetGroupTag(a)))
            out.push_back(ippGetGroupTag(a));
    return out;
}

// A label on disk and a printer task pointed at `uri`, for calling `print` directly with the
// document's bytes.
class PrintCall : public ::testing::Test {
  protected:
    void SetUp() override {
        label_ = dir_.path() / kLabelFileName;
        ASSERT_TRUE(generate_label("R04A1B2C3D4E5", label_, std::chrono::system_clock::now()));
        core::log::for_target(kLogTarget).set_level(spdlog::level::trace);
    }
    void TearDown() override { core::log::for_target(kLogTarget).set_level(spdlog::level::debug); }

    core::Result<void> print(const std::string& uri, fs::path path = {},
                             IppTimeouts timeouts = {}) {
        auto client = PrinterClient::from_uri(uri, timeouts);
        EXPECT_TRUE(client) << uri;
        auto [tx, rx] = core::bounded_queue<models::PrintRequest>(1);
        BarcodePrinterConfig config;
        config.user_name = [] { return std::optional<std::string>("tester"); };
        BarcodePrinter printer(*client, std::move(rx), pool_, config);
        auto document =
            std::make_shared<const std::string>(read_file(path.empty() ? label_ : path));
        return run_task(printer.print(std::move(document)));
    }

    pellion::testing::TempDir dir_;
    // Declared after `dir_`, so it is destroyed first: its threads are stopped and joined before
    // the directory object goes.
    asio::thread_pool pool_{2};
    fs::path label_;
};

using PrintAgainstFake = PrintCall;
using PrintAgainstCupsd = PrintCall;

}  // namespace

TEST(PrinterClient, ParsesTheQueueAddress) {
    auto c = PrinterClient::from_uri("http://127.0.0.1:631/printers/QL-800");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host(), "127.0.0.1");
    EXPECT_EQ(c->port(), 631);
    EXPECT_EQ(c->resource(), "/printers/QL-800");
    // Host, port and path are kept but the scheme changes from http to ipp. This form goes into
    // the printer-uri attribute, while the resource goes into the HTTP request line.
    EXPECT_EQ(c->printer_uri(), "ipp://127.0.0.1:631/printers/QL-800");

    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "Bad/empty URI"},
        {"http://127.0.0.1:notaport/printers/QL-800", "Bad port number in URI"},
        {"https://127.0.0.1:631/printers/QL-800", "Unsupported URI scheme `https`"},
        {"127.0.0.1:631/printers/QL-800", "Unknown scheme in URI"},
    };
    for (const auto& [uri, message] : bad) {
        auto r = PrinterClient::from_uri(uri);
        ASSERT_FALSE(r) << uri;
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{message}) << uri;
    }
}

TEST(RequestingUser, DatabaseNameOrUnknown) {
    using Name = std::optional<std::string>;
    // The lookup is passed in as a function, so each outcome can be staged. Valid UTF-8 passes
    // unchanged, while a missing name or invalid UTF-8 becomes "unknown": the byte FF cannot occur
    // in UTF-8, and ED A0 80 would encode the surrogate U+D800.
    EXPECT_EQ(requesting_user_name([] { return Name("zo\xc3\xab"); }), "zo\xc3\xab");
    EXPECT_EQ(requesting_user_name([] { return Name(); }), "unknown");
    EXPECT_EQ(requesting_user_name([] { return Name("bad\xff"); }), "unknown");
    EXPECT_EQ(requesting_user_name([] { return Name("\xed\xa0\x80"); }), "unknown");  // surrogate
    // The real lookup is compared with the account of the effective user id, not with the real id
    // or an environment variable.
    EXPECT_EQ(requesting_user_name(user_name_from_database), ::getpwuid(::geteuid())->pw_name);
}

TEST_F(PrintAgainstFake, SendsExactlyTheLabelJobThenReadsItBack) {
    FakeIppServer server;
    pellion::testing::LogCapture logs;
    ASSERT_TRUE(print(server.printer_uri()));

    const auto got = server.received();
    // The order is fixed: got[0] is the job and got[1] the read-back, which can only be built once
    // the job's reply has supplied an id.
    ASSERT_EQ(got.size(), 2u);
    const ReceivedIpp& job = got[0];
    EXPECT_EQ(job.path, "/printers/QL-800");
    EXPECT_EQ(job.content_type, "application/ipp");
    EXPECT_EQ(ippGetOperation(job.ipp.get()), IPP_OP_PRINT_JOB);
    int minor = 0;
    EXPECT_EQ(ippGetVersion(job.ipp.get(), &minor), 1);
    EXPECT_EQ(minor, 1);
    const std::string printer_uri =
        "ipp://127.0.0.1:" + std::to_string(server.port()) + "/printers/QL-800";
    EXPECT_EQ(groups(job.ipp.get()), (std::vector<ipp_tag_t>{IPP_TAG_OPERATION, IPP_TAG_JOB}));
    // Compared without sorting, because IPP requires the charset first and the natural language
    // second in the operation group.
    EXPECT_EQ(
        attributes(job.ipp.get(), IPP_TAG_OPERATION),
        (std::vector<std::string>{
            "attributes-charset charset utf-8", "attributes-natural-language naturalLanguage en",
            "printer-uri uri " + printer_uri, "requesting-user-name nameWithoutLanguage tester"}));
    // The order inside the job group does not matter, so the list is sorted before the comparison.
    // kLabelOptions therefore has to be in sorted order itself.
    EXPECT_EQ(sorted(attributes(job.ipp.get(), IPP_TAG_JOB)), kLabelOptions);
    // Whatever follows the IPP attributes must be the label file byte for byte.
    EXPECT_EQ(job.document, read_file(label_));

    const ReceivedIpp& query = got[1];
    EXPECT_EQ(ippGetOperation(query.ipp.get()), IPP_OP_GET_JOB_ATTRIBUTES);
    EXPECT_EQ(ippGetVersion(query.ipp.get(), &minor), 1);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(groups(query.ipp.get()), std::vector<ipp_tag_t>{IPP_TAG_OPERATION});
    // The job is addressed by printer-uri plus job-id, where 7 is the id from the fake server's
    // reply. The exact comparison also shows that the read-back carries no requesting-user-name.
    EXPECT_EQ(attributes(query.ipp.get(), IPP_TAG_OPERATION),
              (std::vector<std::string>{"attributes-charset charset utf-8",
                                        "attributes-natural-language naturalLanguage en",
                                        "printer-uri uri " + printer_uri, "job-id integer 7"}));
    EXPECT_TRUE(query.document.empty());

    // The whole captured log must equal these four lines, so one extra message from a successful
    // print fails the test as well.
    EXPECT_EQ(logs->lines(),
              (std::vector<std::string>{
                  "TRACE|" + kLogTarget + "|Printing job attributes for group JobAttributes",
                  "TRACE|" + kLogTarget + "|- job-id: 7",
                  "TRACE|" + kLogTarget + "|- job-state: pending",
                  "TRACE|" + kLogTarget + "|- PageSize: 23x23mm",
              }));
}

TEST_F(PrintAgainstFake, WithTraceOffASuccessfulCallLogsNoAttributes) {
    FakeIppServer server;
    core::log::for_target(kLogTarget).set_level(spdlog::level::debug);
    pellion::testing::LogCapture logs;
    ASSERT_TRUE(print(server.printer_uri()));
    EXPECT_EQ(logs->lines(), std::vector<std::string>{});
}

TEST_F(PrintAgainstFake, FailureChains) {
    using Op = ipp_op_t;
    auto reply_for = [](std::function<IppReply(const ReceivedIpp&)> print_job,
                        std::function<IppReply(const ReceivedIpp&)> get_attrs) {
        return [=](const ReceivedIpp& r) {
            return ippGetOperation(r.ipp.get()) == Op(IPP_OP_PRINT_JOB) ? print_job(r)
                                                                        : get_attrs(r);
        };
    };
    auto status = [](int code) { return [=](const ReceivedIpp&) { return IppReply{code, ""}; }; };
    auto ipp = [](std::function<void(ipp_t*)> fill, ipp_status_t st = IPP_STATUS_OK) {
        return [=](const ReceivedIpp& r) {
            auto resp = pellion::testing::new_ipp_response(st, ippGetRequestId(r.ipp.get()));
            fill(resp.get());
            return IppReply{200, pellion::testing::encode_ipp(resp.get())};
        };
    };
    const std::string no_id =
        "Expected print job to have ID but did not find it or could not convert to integer";
    struct Case {
        std::string name;
        FakeIppServer::Handler handler;
        std::vector<std::string> chain;
        std::size_t requests;
        bool printed = false;
    };
    const std::vector<Case> cases = {
        {"401",
         reply_for(status(401), FakeIppServer::accept_all),
         {"Sending PrintJob request", "HTTP status 401 Unauthorized"},
         1},
        {"500",
         reply_for(status(500), FakeIppServer::accept_all),
         {"Sending PrintJob request", "HTTP status 500 Internal Server Error"},
         1},
        {"not IPP",
         reply_for(
             [](const ReceivedIpp&) {
                 return IppReply{200, "<html>"};
             },
             FakeIppServer::accept_all),
         {"Sending PrintJob request", "Malformed IPP response"},
         1},
        {"refused without job-id",
         reply_for(ipp([](ipp_t*) {}, IPP_STATUS_ERROR_NOT_POSSIBLE), FakeIppServer::accept_all),
         {no_id},
         1},
        {"job-id as text",
         reply_for(ipp([](ipp_t* r) {
                       ippAddString(r, IPP_TAG_JOB, IPP_TAG_TEXT, "job-id", nullptr, "7");
                   }),
                   FakeIppServer::accept_all),
         {no_id},
         1},
        {"job-id outside a job group",
         reply_for(ipp([](ipp_t* r) {
                       ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 7);
                   }),
                   FakeIppServer::accept_all),
         {no_id},
         1},
        // The server has the job: the read-back is for the log, and the copy counts.
        {"job attributes refused",
         reply_for(FakeIppServer::accept_all, status(500)),
         {"Request print job attributes", "HTTP status 500 Internal Server Error"},
         2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pellion::testing::LogCapture logs;
        FakeIppServer server(c.handler);
        auto r = print(server.printer_uri());
        EXPECT_EQ(server.received().size(), c.requests);
        if (c.printed) {
            ASSERT_TRUE(r) << r.error().one_line();
            EXPECT_EQ(logs->count_containing(
                          "WARN|pellion::tasks::barcode_printer|" +
                          core::Error(c.chain.front(), core::Error(c.chain.back())).one_line()),
                      1u);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), c.chain);
    }
}

TEST_F(PrintAgainstFake, FirstJobIdIsTakenFromTheFirstJobGroup) {
    FakeIppServer server([](const ReceivedIpp& r) {
        auto resp = pellion::testing::new_ipp_response(IPP_STATUS_OK, ippGetRequestId(r.ipp.get()));
        ippAddInteger(resp.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 41);
        // The separator starts a second job group. Without it both ids would land in the same
        // group and the test would not tell groups apart.
        ippAddSeparator(resp.get());
        ippAddInteger(resp.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 42);
        return IppReply{200, pellion::testing::encode_ipp(resp.get())};
    });
    ASSERT_TRUE(print(server.printer_uri()));
    const auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    // job-id is the last operation attribute of the read-back, so back() shows which job was asked
    // about: 41 from the first group, not 42.
    EXPECT_EQ(attributes(got[1].ipp.get(), IPP_TAG_OPERATION).back(), "job-id integer 41");
}

TEST_F(PrintAgainstFake, NothingListening) {
    const pellion::testing::RefusingPort closed;
    const int port = closed.port();
    auto r = print(closed.base_url() + "/printers/QL-800");
    ASSERT_FALSE(r);
    // The size is asserted before indexing, so a shorter chain fails the test instead of being
    // read past its end.
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[0], "Sending PrintJob request");
    EXPECT_EQ(r.error().chain()[1],
              "Connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// Looks at the raw HTTP text that FakeIppServer hides behind its parsed view: request line, header
// fields and framing.
TEST_F(PrintAgainstFake, RequestIsOnePlainPostWithItsLengthHostAndAgent) {
    std::vector<std::string> requests;
    std::mutex mutex;
    // The script runs on the server's side while the test waits in `print`, so the shared vector
    // is guarded by the mutex here and again when it is read.
    ScriptedServer server([&](ScriptedServer::Connection& c, int) {
        if (!c.read_request()) return;
        {
            std::lock_guard lock(mutex);
            requests.push_back(c.request());
        }
        // The same helper answers both the job and the read-back, working from the request text it
        // is given.
        c.send(pellion::testing::accept_all_reply(c.request()));
    });
    ASSERT_TRUE(print(server.printer_uri()));
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 2u);
    const std::string& job = requests[0];
    // The added 4 takes in the blank line that ends the header, so the body starts at exactly
    // header.size().
    const std::string header = job.substr(0, job.find("\r\n\r\n") + 4);
    const std::string body = job.substr(header.size());
    std::string document;
    // Splits the body in two: the IPP attributes are returned and the bytes after them are stored
    // in `document`.
    auto ipp = pellion::testing::parse_ipp(body, document);
    ASSERT_TRUE(ipp);
    EXPECT_EQ(document, read_file(label_));
    EXPECT_TRUE(header.starts_with("POST /printers/QL-800 HTTP/1.1\r\n")) << header;
    const std::string port = std::to_string(server.port());
    // The leading line break ties each field to the start of a line. The end is left open, so the
    // agent may carry more text after its name.
    for (const std::string& field :
         {"Host: 127.0.0.1:" + port, std::string("Content-Type: application/ipp"),
          "Content-Length: " + std::to_string(body.size()), std::string("User-Agent: Pellion")})
        EXPECT_NE(header.find("\r\n" + field), std::string::npos) << field << " in\n" << header;
    // Sent whole, without waiting for a "100 Continue" and without chunks.
    EXPECT_EQ(header.find("Expect:"), std::string::npos) << header;
    // Content-Length already states the size, and a chunked body would contradict it.
    EXPECT_EQ(header.find("Transfer-Encoding:"), std::string::npos) << header;
}

// Print servers that stop making progress, with the client's bounds made short.
TEST_F(PrintAgainstFake, ServerThatStopsMakingProgressIsGivenUpAfterTheIdleBound) {
    const IppTimeouts bounds{.connect = 2s, .idle = 300ms};
    const std::string no_answer = "Reading HTTP response: Nothing received for 300ms";
    using Script = ScriptedServer::Script;
    struct Case {
        std::string name;
        Script script;
        std::vector<std::string> chain;
        bool big_document = false;
        // The job was taken: the stall is only logged.
        bool printed = false;
    };
    auto answer_then = [](Script after) -> Script {
        return [after](ScriptedServer::Connection& c, int index) {
            if (index > 0) return after(c, index);
            if (c.read_request() && c.send(pellion::testing::accept_all_reply(c.request())))
                c.hold();
        };
    };
    // A stall after the whole request went out leaves the job in doubt: the print server is
    // then asked which job it made (Get-Jobs), and names none with a creation time.
    auto then_no_job = [](Script stall) -> Script {
        return [stall](ScriptedServer::Connection& c, int index) {
            if (index == 0) return stall(c, index);
            if (c.read_request() && c.send(pellion::testing::accept_all_reply(c.request())))
                c.hold();
        };
    };
    const std::vector<Case> cases = {
        {"accepts and never answers",
         then_no_job([](ScriptedServer::Connection& c, int) {
             if (c.read_request()) c.hold();
         }),
         {"Sending PrintJob request", no_answer}},
        {"status and headers promising a body, then stalls",
         then_no_job([](ScriptedServer::Connection& c, int) {
             if (!c.read_request()) return;
             c.send(
                 "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: "
                 "200\r\n\r\n\x01\x01\x00");
             c.hold();
         }),
         {"Sending PrintJob request", no_answer}},
        {"half a status line, then stalls",
         then_no_job([](ScriptedServer::Connection& c, int) {
             if (!c.read_request()) return;
             c.send("HTTP/1.1 2");
             c.hold();
         }),
         {"Sending PrintJob request", no_answer}},
        {"takes the job, never answers the read-back",
         answer_then([](ScriptedServer::Connection& c, int) {
             if (c.read_request()) c.hold();
         }),
         {"Request print job attributes", no_answer},
         false,
         true},
        {"never reads the request",
         [](ScriptedServer::Connection& c, int) { c.ignore(); },
         {"Sending PrintJob request", "Sending HTTP request: Nothing sent for 300ms"},
         true},
    };
    // More than the socket buffers on both sides hold.
    const fs::path big = dir_.path() / "big.pdf";
    fs::copy_file(label_, big);
    fs::resize_file(big, 64u << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        const auto start = std::chrono::steady_clock::now();
        pellion::testing::LogCapture logs;
        auto r = print(server.printer_uri(), c.big_document ? big : label_, bounds);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.printed) {
            ASSERT_TRUE(r) << r.error().one_line();
            EXPECT_EQ(logs->count_containing("WARN|pellion::tasks::barcode_printer|" +
                                             c.chain.front() + ": " + c.chain.back()),
                      1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain(), c.chain);
            // Asked about the job unless the request never went out.
            EXPECT_EQ(server.accepted(), c.big_document ? 1 : 2);
        }
        EXPECT_GE(took, 300ms);
        if (!c.big_document) {
            // The client closed the connection it gave up on.
            EXPECT_TRUE(pellion::testing::eventually(
                [&] { return server.closed_by_peer() == server.accepted(); }, 2s));
        }
    }
}

TEST_F(PrintAgainstFake, SlowServerThatKeepsSendingIsNotCutOff) {
    // Every answer, header included, arrives in pieces 100 ms apart: each exchange takes
    // about twice the idle bound, and no gap reaches it.
    ScriptedServer server([](ScriptedServer::Connection& c, int) {
        if (!c.read_request()) return;
        const std::string reply = pellion::testing::accept_all_reply(c.request());
        // Yields at most six pieces. A reply of 200 bytes gives pieces of 34, so five of 34 and
        // one of 30, with five pauses between them.
        const std::size_t piece = reply.size() / 6 + 1;
        for (std::size_t at = 0; at < reply.size(); at += piece) {
            // There is no pause before the first piece. The script ends early if the pause or the
            // send reports failure.
            if (at > 0 && !c.pause(100ms)) return;
            if (!c.send(std::string_view(reply).substr(at, piece))) return;
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // Each gap of 100 ms stays below the 300 ms bound, although one reply takes about 500 ms. A
    // bound on the whole exchange would fail here.
    auto r = print(server.printer_uri(), {}, IppTimeouts{.connect = 2s, .idle = 300ms});
    ASSERT_TRUE(r) << r.error().full();
    // Two replies with five pauses of 100 ms each make 1000 ms, which shows that the answers
    // really were slow.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    // One connection for the job and one for the read-back, so nothing was retried.
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(PrintAgainstFake, ConnectionNotMadeIsGivenUpAfterTheConnectBound) {
    // A listener whose queue of one is taken: the kernel drops further connection attempts.
    ScriptedServer server(nullptr, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    // The kernel completes this connection although nobody accepts it, and it then occupies the
    // queue. It must happen before `print`, or the client would get that place itself.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The bounds are the reverse of the idle tests: connect is the short one, so the 300 ms in the
    // message can only come from it.
    auto r = print(server.printer_uri(), {}, IppTimeouts{.connect = 300ms, .idle = 2s});
    ::close(filler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"Sending PrintJob request",
                                        "Connecting to 127.0.0.1:" + std::to_string(server.port()) +
                                            ": Not connected within 300ms"}));
}

// ------------------------------------------------------------------------------------------
// Against a real print server.

TEST_F(PrintAgainstCupsd, JobSpooledWithItsOptionsAndDocument) {
    pellion::testing::PrivateCupsd cupsd;
    pellion::testing::LogCapture logs;
    ASSERT_TRUE(print(cupsd.printer_uri()));
    // A new server numbers its jobs from 1, so this shows that exactly one job was spooled.
    ASSERT_EQ(cupsd.spooled_job_ids(), std::vector<int>{1});
    EXPECT_EQ(cupsd.read_spooled_document(1), read_file(label_));

    // Asks as the same user who owns the job.
    auto attrs = job_attributes(cupsd, 1, "tester");
    ASSERT_TRUE(attrs);
    EXPECT_EQ(label_options(attrs.get()), kLabelOptions);
    // cupsd adds attributes of its own to the job, which is why the options are compared through
    // label_options and not against the full reply.
    EXPECT_EQ(attributes(attrs.get(), IPP_TAG_JOB).size() > kLabelOptions.size(), true);
    // The owner is the name from the fixture's config, carried by requesting-user-name.
    auto owner = ippFindAttribute(attrs.get(), "job-originating-user-name", IPP_TAG_NAME);
    ASSERT_TRUE(owner);
    EXPECT_STREQ(ippGetString(owner, 0, nullptr), "tester");

    // Our own read-back went to the trace log.
    EXPECT_EQ(
        logs->count("TRACE|" + kLogTarget + "|Printing job attributes for group JobAttributes"),
        1u);
    // Single lines are counted instead of comparing the whole log, because the server returns many
    // more attributes than the label options.
    EXPECT_EQ(logs->count("TRACE|" + kLogTarget + "|- PageSize: 23x23mm"), 1u);
    EXPECT_EQ(logs->count("TRACE|" + kLogTarget + "|- PrintQuality: High"), 1u);
}

TEST_F(PrintAgainstCupsd, QueueMissingRejectingOrServerDown) {
    pellion::testing::PrivateCupsd cupsd;
    const std::vector<std::string> no_id = {
        "Expected print job to have ID but did not find it or could not convert to integer"};

    // There is no such queue on this server. The exchange itself works, but the reply holds no job
    // id, so the error is the same as for a refused job.
    auto missing = print(cupsd.printer_uri("QL-700"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), no_id);

    cupsd.reject_jobs();
    auto rejected = print(cupsd.printer_uri());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().chain(), no_id);
    // Undone before the server is stopped, so that the print after the restart finds a queue that
    // takes jobs.
    cupsd.accept_jobs();

    cupsd.stop();
    auto down = print(cupsd.printer_uri());
    ASSERT_FALSE(down);
    // With the server down the failure moves to the connection, and the chain gains the step that
    // was being attempted.
    EXPECT_EQ(down.error().chain(),
              (std::vector<std::string>{"Sending PrintJob request",
                                        "Connecting to 127.0.0.1:" + std::to_string(cupsd.port()) +
                                            ": Connection refused"}));

    cupsd.start();
    EXPECT_TRUE(print(cupsd.printer_uri()));
    // The job after the restart is number 1, so none of the three failed attempts left a job
    // behind.
    EXPECT_EQ(cupsd.spooled_job_ids(), std::vector<int>{1});
}

// At start the station asks which jobs the print server holds for its user: each with its time
// of creation, another user's not among them.
TEST_F(PrintAgainstCupsd, EarlierJobsOfTheStationsUserWithTheirTimes) {
    pellion::testing::PrivateCupsd cupsd;
    const auto before = std::chrono::system_clock::now() - 1s;
    ASSERT_TRUE(print(cupsd.printer_uri()));
    ASSERT_TRUE(print(cupsd.printer_uri()));
    const auto after = std::chrono::system_clock::now() + 1s;
    auto client = PrinterClient::from_uri(cupsd.printer_uri());
    ASSERT_TRUE(client);

    auto mine = run_task(query_taken_jobs(*client, "tester"));
    ASSERT_TRUE(mine) << mine.error().full();
    ASSERT_EQ(mine->size(), 2u);
    EXPECT_EQ((*mine)[0].job_id, models::JobId{1});
    EXPECT_EQ((*mine)[1].job_id, models::JobId{2});
    for (const models::TakenJob& job : *mine) {
        EXPECT_GE(job.created, before);
        EXPECT_LE(job.created, after);
    }
    auto theirs = run_task(query_taken_jobs(*client, "someone"));
    ASSERT_TRUE(theirs) << theirs.error().full();
    EXPECT_TRUE(theirs->empty());

    cupsd.stop();
    auto down = run_task(query_taken_jobs(*client, "tester"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().chain(),
              (std::vector<std::string>{"Asking the print server for earlier jobs",
                                        "Connecting to 127.0.0.1:" + std::to_string(cupsd.port()) +
                                            ": Connection refused"}));
}

// A print server that takes the question and never answers is given up within the bound, so
// the owed labels are offered all the same.
TEST_F(PrintAgainstFake, EarlierJobsQuestionIsBoundedAsAWhole) {
    ScriptedServer server([](ScriptedServer::Connection& c, int) {
        if (c.read_request()) c.hold();
    });
    auto client = PrinterClient::from_uri(server.printer_uri());
    ASSERT_TRUE(client);
    const auto started = std::chrono::steady_clock::now();
    auto answer = run_task(query_taken_jobs(*client, "tester", 300ms));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain().front(), "Asking the print server for earlier jobs");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "companion/companion.hpp"
#include "support/loopback_server.hpp"

using namespace pellion;
using namespace pellion::companion;
using namespace pellion::models;
using namespace std::chrono_literals;
using Chain = std::vector<std::string>;

namespace {

// On a system clock with ticks coarser than a nanosecond the cast truncates toward zero, so
// at(-1ns) would become the epoch itself. The tests that pass single nanoseconds rely on a
// nanosecond clock.
std::chrono::system_clock::time_point at(std::chrono::nanoseconds since_epoch) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// Runs a coroutine to completion on a pool of two threads, as the station's runtime does.
template <class T>
T run(core::Task<T> task) {
    asio::thread_pool pool(2);
    auto result = asio::co_spawn(pool, std::move(task), asio::use_future);
    T value = result.get();
    pool.join();
    return value;
}

// A failed build is reported as a test failure with the error on one line. The 10s default is
// ample for loopback, so tests that want a timeout pass a short one of their own.
std::shared_ptr<CompanionClient> client_for(std::string base_url,
                                            std::chrono::steady_clock::duration timeout = 10s) {
    Config config;
    config.base_url = std::move(base_url);
    config.timeout = timeout;
    // A frozen clock makes request bodies predictable: 100500ms after the epoch is the 100.5 seen
    // in the expected JSON.
    config.clock = [] { return at(100500ms); };
    auto client = CompanionClient::build(std::move(config));
    EXPECT_TRUE(client.has_value()) << client.error().one_line();
    return *client;
}

const models::Pcb kPcb{"12A34B56789"};
const models::Battery kBattery{"AB12C34567", 2015};
const models::OrvitPcb kBoard{"R041234567890", kPcb};

// A loopback socket bound to an ephemeral port; listening or not.
class Socket {
  public:
    explicit Socket(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one, so
        // tests can run side by side without agreeing on port numbers.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The order matters: bind chooses the port, listen is skipped when not wanted, and
        // getsockname then overwrites addr with the port that was chosen. The chain stops at the
        // first call that fails.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            (listen && ::listen(fd_, 16) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // A constructor cannot use the fatal assertions, which return from the function, so
            // this records a failure and carries on.
            ADD_FAILURE() << "socket setup failed";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Socket() { ::close(fd_); }
    int fd() const { return fd_; }
    int port() const { return port_; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  private:
    int fd_;
    int port_ = 0;
};

// Answers every connection with fixed bytes and records the raw request it read.
class RawServer {
  public:
    // With `hang_up` false the connection stays open after the reply until the server goes.
    explicit RawServer(std::string reply, bool hang_up = true)
        : listener_(true), reply_(std::move(reply)), hang_up_(hang_up) {
        // Started in the constructor body rather than the initializer list, because serve() uses
        // held_, mutex_ and requests_, which are declared after thread_ and must be constructed
        // before the thread runs.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the blocked accept fail, which ends serve(). The
    // descriptor itself is closed later by the destructor of listener_, once the thread is gone.
    ~RawServer() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        // Must come before the loop over held_: the serving thread appends to that vector without
        // a lock, so it may be read here only after the thread has finished.
        thread_.join();
        for (int fd : held_) ::close(fd);
    }
    std::string url() const { return listener_.url(); }
    int port() const { return listener_.port(); }
    // Returns a copy made under the lock, so the caller can compare it while the server goes on
    // accepting.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Handles one connection at a time and reads one request from each, so requests_ is in the
    // order of acceptance and a client that sends several requests needs a new connection for
    // each.
    void serve() {
        for (;;) {
            const int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) return;
            // Bounds each read to five seconds, so a client that connects and then stays quiet
            // cannot keep the destructor waiting in join for good.
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request = read_request(fd);
            {
                // The request is stored before the reply goes out, so a test that has its response
                // in hand is sure to find the request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            if (hang_up_) {
                ::close(fd);
            } else {
                // Keeping the descriptor open lets the client see a stalled connection instead of
                // an end of stream; the destructor closes it.
                held_.push_back(fd);
            }
        }
    }

    // Reads until the headers and the announced body are complete. The peer keeps its side open
    // while waiting for the reply, so end of stream cannot mark the end of the request.
    static std::string read_request(int fd) {
        std::string data;
        char buf[4096];
        // npos means the total size is still unknown; it becomes a real byte count once the blank
        // line after the headers has arrived.
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || data.size() < wanted) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Covers a closed peer, an error and the receive timeout alike; whatever was read so
            // far is returned, possibly a partial request.
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            // Searches everything gathered so far, not just the latest chunk, since the four-byte
            // terminator may be split across two reads.
            const auto end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                const auto field = data.find("Content-Length: ");
                // The match must lie before the blank line, so the same text inside a body is not
                // taken for a header. Without the header the length stays 0, as for a GET.
                if (field != std::string::npos && field < end) {
                    // Skips the 16 characters of "Content-Length: " to land on the first digit;
                    // from_chars stops at the carriage return.
                    const char* p = data.data() + field + 16;
                    std::from_chars(p, data.data() + end, length);
                }
                // Adds the four terminator bytes and the body to the header size: with the
                // terminator at offset 100 and a length of 48, reading goes on until 152 bytes are
                // in.
                wanted = end + 4 + length;
            }
        }
        return data;
    }

    Socket listener_;
    std::string reply_;
    bool hang_up_;
    std::thread thread_;
    std::vector<int> held_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// One request as the HTTP library parsed it, copied out so that it outlives the handler call.
struct Seen {
    std::string method;
    std::string target;
    std::vector<std::string> headers;  // "Name: value", in the server's (case-blind) order
    std::string body;
};

// A companion service on loopback: answers each of the three requests with `status` and
// `body` and records what it was sent.
class RecordingCompanion {
  public:
    RecordingCompanion() {
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers the recording only and is released before on_request runs. A
                // hook that blocks would otherwise hold up the other handlers and seen().
                std::lock_guard lock(mutex_);
                Seen seen{req.method, req.target, {}, req.body};
                for (const auto& [name, value] : req.headers) {
                    // cpp-httplib adds the socket addresses as headers of its own.
                    if (name.starts_with("LOCAL_") || name.starts_with("REMOTE_")) continue;
                    seen.headers.push_back(name + ": " + value);
                }
                seen_.push_back(std::move(seen));
            }
            if (on_request) on_request(req);
            res.status = status.load();
            // Locked anew because answer_with may replace body_ from the test thread; status is
            // atomic and needs no lock.
            std::lock_guard lock(mutex_);
            res.set_content(body_, "text/plain");
        };
        server_.routes().Get(R"(/serial_mapping/.*)", answer);
        server_.routes().Post("/battery_scanned", answer);
        server_.routes().Post("/assembly_report", answer);
        server_.start();
    }
    std::string url() const { return server_.base_url(); }
    int port() const { return server_.port(); }
    // Status and body are set in two separate steps, so call this between requests; a request
    // being handled at that moment could get the new status with the old body.
    void answer_with(int code, std::string body = "") {
        status = code;
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::atomic<int> status{200};
    std::function<void(const httplib::Request&)> on_request;  // set before the first request

  private:
    std::mutex mutex_;
    std::string body_;
    std::vector<Seen> seen_;
    pellion::testing::LoopbackServer server_;  // last: stops before the state it uses goes
};

}  // namespace

TEST(CompanionJson, BodiesByteForByte) {
    struct Case {
        std::string json;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {to_json(models::BatteryScan{"AB12C34567", 100.5}),
         R"({"serial_number":"AB12C34567","scan_time":100.5})"},
        {to_json(models::BatteryScan{"AB12C34567", 100.0}),
         R"({"serial_number":"AB12C34567","scan_time":100.0})"},
        {to_json(models::AssemblyReport{"R041234567890", "AB12C34567", 100.5}),
         R"({"serial":"R041234567890","battery":"AB12C34567","timestamp":100.5})"},
        {to_json(models::AssemblyReport{"K011234567890", std::nullopt, 100.0}),
         R"({"serial":"K011234567890","battery":null,"timestamp":100.0})"},
        // Strings escaped as JSON requires; non-ASCII text passes as UTF-8.
        {to_json(models::AssemblyReport{"a\"b\\c\n\x01\u00e9", std::nullopt, 0.0}),
         R"({"serial":"a\"b\\c\n\u0001)"
         "\u00e9"
         R"(","battery":null,"timestamp":0.0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(CompanionJson, TimesAreShortestRoundTripAndNeverExponents) {
    struct Case {
        double time;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1700000000.0, "1700000000.0"},
        {1700000000.25, "1700000000.25"},
        {0.000001, "0.000001"},
        {1e16, "10000000000000000.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(models::BatteryScan{"X", c.time}),
                  fmt::format(R"({{"serial_number":"X","scan_time":{}}})", c.text));
    }
    // A realistic clock reading reads back to the very same double.
    const double now = *seconds_since_epoch(at(1'712'345'678'123'456'789ns));
    const std::string json = to_json(models::BatteryScan{"X", now});
    const auto start = json.find("scan_time\":") + 11;
    const std::string text = json.substr(start, json.size() - 1 - start);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, now) << text;
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
}

TEST(CompanionJson, SecondsSinceEpoch) {
    EXPECT_EQ(*seconds_since_epoch(at(100500ms)), 100.5);
    EXPECT_EQ(*seconds_since_epoch(at(100s)), 100.0);
    EXPECT_EQ(*seconds_since_epoch(at(0ns)), 0.0);
    // One nanosecond is far below the spacing of doubles here, so both sides round to
    // 1712345678.0; the check is that the conversion adds no larger error.
    EXPECT_EQ(*seconds_since_epoch(at(1'712'345'678'000'000'001ns)), 1712345678.0 + 1e-9);

    // One tick before the epoch is already an error, with a context message and one underlying
    // cause, while the epoch itself is a valid 0.0.
    auto before = seconds_since_epoch(at(-1ns));
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().message(), "Computing time since epoch");
    EXPECT_EQ(before.error().chain().size(), 2u);
}

TEST(CompanionClient, BuildChecksTheBaseUrl) {
    // Accepted forms include a single trailing slash, a bracketed IPv6 address, an upper-case
    // scheme and a missing port.
    for (const char* good : {"http://127.0.0.1:8000", "http://127.0.0.1:8000/",
                             "http://localhost:8000", "http://[::1]:8000", "HTTP://127.0.0.1"}) {
        Config config;
        config.base_url = good;
        EXPECT_TRUE(CompanionClient::build(config).has_value()) << good;
    }
    // Refused are a missing or different scheme, a path, a query, user information, an empty host,
    // and ports outside 1 to 65535. Each error has to mention the URL in its outermost message.
    for (const char* bad :
         {"", "127.0.0.1:8000", "https://127.0.0.1:8000", "http://127.0.0.1:8000/api",
          "http://127.0.0.1:8000?x=1", "http://user@127.0.0.1:8000", "http://127.0.0.1:99999",
          "http://127.0.0.1:0", "http://"}) {
        Config config;
        config.base_url = bad;
        auto client = CompanionClient::build(config);
        ASSERT_FALSE(client.has_value()) << bad;
        EXPECT_NE(client.error().message().find("URL"), std::string::npos)
            << client.error().one_line();
    }
    Config zero;
    zero.timeout = 0s;
    EXPECT_FALSE(CompanionClient::build(zero).has_value());
}

TEST(CompanionClient, RequestsOnTheWireByteForByte) {
    // The same 13-byte reply serves all four calls; the POST calls succeed on the status whatever
    // the body says.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nR041234567890");
    auto client = client_for(server.url());
    EXPECT_EQ(run(client->serial_mapping(kPcb)), "R041234567890");
    EXPECT_TRUE(run(client->battery_scanned(kBattery)).has_value());
    EXPECT_TRUE(run(client->assembly_report(kBoard, kBattery)).has_value());
    EXPECT_TRUE(run(client->assembly_report(kBoard, std::nullopt)).has_value());

    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", server.port());
    const std::string json = "Content-Type: application/json\r\n";
    const std::string scan = R"({"serial_number":"AB12C34567","scan_time":100.5})";
    const std::string with =
        R"({"serial":"R041234567890","battery":"AB12C34567","timestamp":100.5})";
    const std::string without = R"({"serial":"R041234567890","battery":null,"timestamp":100.5})";
    // Comparing whole requests pins the header order and spelling as well, and rules out extras
    // such as User-Agent or Accept.
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{
                  "GET /serial_mapping/12A34B56789 HTTP/1.1\r\n" + host + "\r\n",
                  "POST /battery_scanned HTTP/1.1\r\n" + host + json +
                      fmt::format("Content-Length: {}\r\n\r\n", scan.size()) + scan,
                  "POST /assembly_report HTTP/1.1\r\n" + host + json +
                      fmt::format("Content-Length: {}\r\n\r\n", with.size()) + with,
                  "POST /assembly_report HTTP/1.1\r\n" + host + json +
                      fmt::format("Content-Length: {}\r\n\r\n", without.size()) + without,
              }));
}

TEST(CompanionClient, RequestsAsAnHttpServerSeesThem) {
    RecordingCompanion companion;
    companion.answer_with(200, "R041234567890");
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto client = client_for(fmt::format("http://{}:{}/", host, companion.port()));
        ASSERT_TRUE(run(client->serial_mapping(kPcb)).has_value());
        ASSERT_TRUE(run(client->assembly_report(kBoard, std::nullopt)).has_value());
        const auto seen = companion.seen();
        ASSERT_GE(seen.size(), 2u);
        // The recorder is not cleared between hosts, so this round's two requests are the last
        // two: index 0 and 1 the first time, 2 and 3 the second.
        const Seen& get = seen[seen.size() - 2];
        const Seen& post = seen.back();
        const std::string host_field = fmt::format("Host: {}:{}", host, companion.port());
        EXPECT_EQ(get.method, "GET");
        // The base URL here ends in a slash, yet the target has just one at the front, so joining
        // the two must not double it.
        EXPECT_EQ(get.target, "/serial_mapping/12A34B56789");
        EXPECT_EQ(get.headers, Chain{host_field});
        EXPECT_EQ(get.body, "");
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.target, "/assembly_report");
        const std::string body = R"({"serial":"R041234567890","battery":null,"timestamp":100.5})";
        EXPECT_EQ(post.headers, (Chain{fmt::format("Content-Length: {}", body.size()),
                                       "Content-Type: application/json", host_field}));
        EXPECT_EQ(post.body, body);
    }
}

TEST(CompanionClient, SerialMappingNeedsExactly200) {
    RecordingCompanion companion;
    auto client = client_for(companion.url());
    // Even 201 and 204 are failures here, unlike for assembly_report, because the body is used as
    // the serial only with a plain 200.
    for (int status : {201, 204, 301, 404, 500}) {
        companion.answer_with(status, "R041234567890");
        auto product = run(client->serial_mapping(kPcb));
        ASSERT_FALSE(product.has_value()) << status;
        // The chain holds a single message: a response did arrive, so there is no deeper transport
        // error to report.
        EXPECT_EQ(product.error().chain(),
                  Chain{fmt::format("Failed to get PCB S/N to product S/N mapping. Status code: {}",
                                    status)});
    }
}

TEST(CompanionClient, SerialMappingBodyIsTheProductSerialAsText) {
    RecordingCompanion companion;
    auto client = client_for(companion.url());
    struct Case {
        std::string body;
        std::string product;
    };
    // Malformed UTF-8 is replaced, not rejected: \xff and \xfe become one U+FFFD each, and the
    // cut-off sequence \xe2\x82 becomes a single one. The literal is split before 1234 because a
    // hex escape would swallow those digits. An empty body counts as success with an empty serial.
    const std::vector<Case> cases = {
        {"R041234567890", "R041234567890"},
        {"R041234567890\n", "R041234567890\n"},  // not trimmed
        {"  \"R04\" ", "  \"R04\" "},            // not JSON
        {"R04\xff\xfe"
         "1234",
         "R04\ufffd\ufffd"
         "1234"},
        {"R04\xe2\x82", "R04\ufffd"},
        {"", ""},
    };
    for (const auto& c : cases) {
        companion.answer_with(200, c.body);
        auto product = run(client->serial_mapping(kPcb));
        ASSERT_TRUE(product.has_value()) << product.error().one_line();
        EXPECT_EQ(*product, c.product);
    }
}

TEST(CompanionClient, AssemblyReportNeeds2xx) {
    RecordingCompanion companion;
    auto client = client_for(companion.url());
    // 299 here and 300 in the failing cases below mark the upper edge of the accepted range.
    for (int status : {200, 201, 204, 299}) {
        companion.answer_with(status);
        auto sent = run(client->assembly_report(kBoard, kBattery));
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a successful result.
        EXPECT_TRUE(sent.has_value()) << status << ": " << sent.error().one_line();
    }
    struct Case {
        int status;
        std::string text;
    };
    // The reason phrase is the standard one for the code, never the one on the wire.
    const std::vector<Case> cases = {
        {300, "300 Multiple Choices"},      {404, "404 Not Found"},
        {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
        {520, "520 <unknown status code>"}, {599, "599 <unknown status code>"},
        {499, "499 <unknown status code>"},
    };
    for (const auto& c : cases) {
        companion.answer_with(c.status);
        auto sent = run(client->assembly_report(kBoard, kBattery));
        ASSERT_FALSE(sent.has_value()) << c.status;
        EXPECT_EQ(sent.error().chain(),
                  Chain{"Failed to submit battery assignment to zorbin-companion: status code " +
                        c.text});
    }
}

TEST(CompanionClient, BatteryScanAcceptsAnyStatus) {
    RecordingCompanion companion;
    auto client = client_for(companion.url());
    // A scan succeeds once a response has come back, even a 404 or 500; ConnectionRefused shows
    // that transport failures still surface.
    for (int status : {200, 201, 404, 500}) {
        companion.answer_with(status, "ignored");
        auto sent = run(client->battery_scanned(kBattery));
        EXPECT_TRUE(sent.has_value()) << status;
    }
    ASSERT_EQ(companion.seen().size(), 4u);
    EXPECT_EQ(companion.seen()[0].body, R"({"serial_number":"AB12C34567","scan_time":100.5})");
}

TEST(CompanionClient, ConnectionRefused) {
    // Holding the port bound for the whole test also keeps another process from taking it and
    // answering.
    Socket closed(false);  // bound but not listening: connections are refused
    auto client = client_for(closed.url());
    const std::string connecting = fmt::format("Connecting to 127.0.0.1:{}", closed.port());

    auto product = run(client->serial_mapping(kPcb));
    ASSERT_FALSE(product.has_value());
    // Chains run from the outermost context to the root cause: the operation, the method and URL,
    // the step that failed, and the system error.
    EXPECT_EQ(product.error().chain(), (Chain{"Requesting serial mapping from zorbin-companion",
                                              "GET " + closed.url() + "/serial_mapping/12A34B56789",
                                              connecting, "Connection refused"}));

    auto report = run(client->assembly_report(kBoard, kBattery));
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().chain(), (Chain{"Sending battery assignment request",
                                             "POST " + closed.url() + "/assembly_report",
                                             connecting, "Connection refused"}));

    // This call adds no operation message of its own, so its chain starts at the method and URL
    // and is one entry shorter than the other two.
    auto scan = run(client->battery_scanned(kBattery));
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().chain(), (Chain{"POST " + closed.url() + "/battery_scanned", connecting,
                                           "Connection refused"}));
}

TEST(CompanionClient, ServerThatNeverAnswersFailsAfterTheDeadline) {
    Socket silent(true);  // the kernel accepts connections; nobody ever reads or answers
    const auto timeout = 200ms;
    auto client = client_for(silent.url(), timeout);

    for (int request = 0; request < 2; ++request) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<core::Error> error;
        if (request == 0) {
            auto product = run(client->serial_mapping(kPcb));
            if (!product) error = product.error();
        } else {
            auto sent = run(client->assembly_report(kBoard, std::nullopt));
            if (!sent) error = sent.error();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(error.has_value());
        const Chain& chain = error->chain();
        EXPECT_EQ(chain.front(), request == 0 ? "Requesting serial mapping from zorbin-companion"
                                              : "Sending battery assignment request");
        EXPECT_EQ(chain.back(), "No complete response within 0.2s");
        EXPECT_GE(elapsed, timeout);
        EXPECT_LT(elapsed, 5s);
    }
}

TEST(CompanionClient, BrokenResponses) {
    struct Case {
        std::string reply;
        bool hang_up;
        std::string context;  // the outermost message
        std::string cause;
    };
    const std::string requesting = "Requesting serial mapping from zorbin-companion";
    const std::string parsing = "Parsing serial mapping response";
    // The outer message tells how far the exchange got: failures before a complete header block
    // fall under requesting, later ones under parsing. The last two replies announce 13 bytes and
    // deliver 3, once with the connection closed and once with it left open.
    const std::vector<Case> cases = {
        {"garbage\r\n\r\n", true, {requesting}, "Reading the response"},
        {"", true, {requesting}, "Reading the response"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nR04",
         true,
         {parsing},
         "Reading the response body"},
        // Headers arrive, the body never completes: the same deadline still ends it.
        {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nR04",
         false,
         {parsing},
         "Reading the response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        RawServer server(c.reply, c.hang_up);
        auto client = client_for(server.url(), 500ms);
        auto product = run(client->serial_mapping(kPcb));
        ASSERT_FALSE(product.has_value()) << *product;
        const Chain& chain = product.error().chain();
        // Guards the indexing of entries 0 to 3 below; a shorter chain ends the test here instead
        // of reading past its end.
        ASSERT_GE(chain.size(), 4u) << product.error().one_line();
        EXPECT_EQ(chain[0], c.context);
        EXPECT_EQ(chain[1], "GET " + server.url() + "/serial_mapping/12A34B56789");
        EXPECT_EQ(chain[2], c.cause);
        // With the connection left open the deadline is the sole way out, so the root cause is
        // known exactly; after a hang-up its wording is not checked.
        if (!c.hang_up) {
            EXPECT_EQ(chain[3], "No complete response within 0.5s");
        }
    }
}

TEST(CompanionClient, InterimResponseIsSkipped) {
    // Both header blocks go out in one send, so the client must keep any bytes it read past the
    // first block and parse the final response from them.
    RawServer server(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nR041234567890");
    auto client = client_for(server.url());
    EXPECT_EQ(run(client->serial_mapping(kPcb)), "R041234567890");
}

TEST(CompanionClient, ClockBeforeTheEpochSendsNothing) {
    RecordingCompanion companion;
    Config config;
    config.base_url = companion.url();
    // The clock is consulted when a request is made, not when the client is built, so build
    // succeeds and the two calls that carry a timestamp fail.
    config.clock = [] { return at(-1s); };
    auto client = *CompanionClient::build(config);

    auto scan = run(client->battery_scanned(kBattery));
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().message(), "Computing time since epoch");
    auto report = run(client->assembly_report(kBoard, kBattery));
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), "Computing time since epoch");
    // An empty record shows that the time is worked out before anything is sent.
    EXPECT_TRUE(companion.seen().empty());
}

TEST(CompanionClient, SerialThatCouldChangeThePathIsNotSent) {
    RecordingCompanion companion;
    auto client = client_for(companion.url());
    for (const std::string ser : {"12A34B56789 HTTP/1.1\r\nX-Injected: 1", "../admin", "a?b", ""}) {
        auto product = run(client->serial_mapping(models::Pcb{ser}));
        ASSERT_FALSE(product.has_value());
        EXPECT_EQ(product.error().message(), "Requesting serial mapping from zorbin-companion");
    }
    EXPECT_TRUE(companion.seen().empty());
}

TEST(CompanionClient, RequestsInFlightTogether) {
    RecordingCompanion companion;
    // Each request is held until the other has arrived too, so they only both succeed when the
    // client has them in flight at the same time.
    std::mutex mutex;
    std::condition_variable arrived_cv;
    int arrived = 0;
    // Runs on the server's handler threads. Waiting releases the mutex, so the second request can
    // get in, raise the count and wake the first; the predicate lets the second pass at once.
    companion.on_request = [&](const httplib::Request&) {
        std::unique_lock lock(mutex);
        ++arrived;
        arrived_cv.notify_all();
        arrived_cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
    };
    companion.answer_with(200, "R041234567890");
    // The 3s timeout must stay below the 5s hold. If the client sent its requests one after the
    // other, the first would time out at 3s, before the second could arrive to release it, and the
    // test would fail.
    auto client = client_for(companion.url(), 3s);

    // run() would wait for the first coroutine before starting the second, so both are spawned on
    // one pool here and their futures collected afterwards.
    asio::thread_pool pool(2);
    auto mapping = asio::co_spawn(pool, client->serial_mapping(kPcb), asio::use_future);
    auto report = asio::co_spawn(pool, client->assembly_report(kBoard, kBattery), asio::use_future);
    auto product = mapping.get();
    auto sent = report.get();
    pool.join();
    ASSERT_TRUE(product.has_value()) << product.error().one_line();
    EXPECT_EQ(*product, "R041234567890");
    EXPECT_TRUE(sent.has_value()) << sent.error().one_line();
    std::lock_guard lock(mutex);
    // Exactly two also shows that neither request was sent a second time.
    EXPECT_EQ(arrived, 2);
}

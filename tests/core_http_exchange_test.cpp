#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/http_exchange.hpp"
#include "support/polling.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/tcp_proxy.hpp"

using namespace pellion;
using namespace std::chrono_literals;
using pellion::testing::run_task;
using pellion::testing::ScriptedServer;
using Connection = ScriptedServer::Connection;
using std::chrono::steady_clock;

namespace {

struct Outcome {
    std::optional<core::HttpResult<unsigned>> status;
    std::optional<core::HttpResult<std::string>> body;  // read when a status came back
    steady_clock::duration took{};

    // The failure of whichever step failed.
    const core::HttpFailure* failure() const {
        if (!status->has_value()) return &status->error();
        if (body && !body->has_value()) return &body->error();
        return nullptr;
    }
};

core::HttpRequest get(std::string target = "/") {
    return core::HttpRequest{
        .method = "GET", .target = std::move(target), .headers = {}, .body = {}};
}

core::Task<Outcome> exchange_on_this_executor(std::string host, int port, core::HttpBounds bounds,
                                              core::HttpRequest request) {
    const auto start = steady_clock::now();
    core::HttpExchange http(co_await asio::this_coro::executor, std::move(host),
                            static_cast<std::uint16_t>(port), bounds);
    Outcome out;
    out.status = co_await http.send(std::move(request));
    if (*out.status) out.body = co_await http.read_body();
    out.took = steady_clock::now() - start;
    co_return out;
}

Outcome exchange(int port, core::HttpBounds bounds, core::HttpRequest request = get(),
                 std::string host = "127.0.0.1") {
    return run_task(exchange_on_this_executor(std::move(host), port, bounds, std::move(request)));
}

constexpr core::HttpBounds kGenerous{.connect = 5s, .idle = 5s, .overall = std::nullopt};

}  // namespace

TEST(HttpExchange, SendsTheRequestAsGivenAndReturnsTheFinalAnswer) {
    struct Case {
        std::string name;
        core::HttpRequest request;
        std::string host;
        std::string wire;  // the request as the server reads it
        std::string reply;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"post with a body, headers in their order",
         {.method = "POST",
          .target = "/jobs?x=1",
          .headers = {{"Host", "printer:631"}, {"X-Later", "b"}, {"Content-Type", "text/plain"}},
          .body = "payload"},
         "127.0.0.1",
         "POST /jobs?x=1 HTTP/1.1\r\nHost: printer:631\r\nX-Later: b\r\nContent-Type: "
         "text/plain\r\nContent-Length: 7\r\n\r\npayload",
         "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello",
         201,
         "hello"},
        {"get by host name, no length without a body",
         {.method = "GET", .target = "/a/b", .headers = {{"Host", "here"}}, .body = {}},
         "localhost",
         "GET /a/b HTTP/1.1\r\nHost: here\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
         404,
         "gone"},
        {"interim answers are skipped", get(), "127.0.0.1", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         200, "ok"},
        {"a body that ends with the connection", get(), "127.0.0.1", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end"},
        {"101 is final", get(), "127.0.0.1", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols\r\n\r\n", 101, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::string wire;
        ScriptedServer server([&](Connection& connection, int) {
            if (!connection.read_request()) return;
            {
                std::lock_guard lock(mutex);
                wire = connection.request();
            }
            connection.send(c.reply);
        });
        const Outcome out = exchange(server.port(), kGenerous, c.request, c.host);
        ASSERT_TRUE(*out.status) << static_cast<int>(out.status->error().step) << " "
                                 << out.status->error().ec.message();
        EXPECT_EQ(**out.status, c.status);
        ASSERT_TRUE(*out.body) << out.body->error().ec.message();
        EXPECT_EQ(**out.body, c.body);
        std::lock_guard lock(mutex);
        EXPECT_EQ(wire, c.wire);
    }
}

// Which step fails, and whether a bound ran out, for peers that stall, trickle or hang up.
TEST(HttpExchange, StepsFailWithTheirCause) {
    using Script = ScriptedServer::Script;
    const core::HttpBounds idle{.connect = 2s, .idle = 300ms, .overall = std::nullopt};
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    // The answer's header in five pieces 100 ms apart: no gap reaches the idle bound, the
    // whole header takes longer than it.
    auto trickle = [header](Connection& c, int) {
        if (!c.read_request()) return;
        for (std::size_t at = 0; at < header.size(); at += header.size() / 5 + 1) {
            if (at > 0 && !c.pause(100ms)) return;
            if (!c.send(header.substr(at, header.size() / 5 + 1))) return;
        }
        c.send("0123456789");
    };
    struct Case {
        std::string name;
        Script script;
        core::HttpBounds bounds;
        std::optional<core::HttpStep> step;  // none: the exchange succeeds
        bool timed_out = false;
        bool closed_early = false;
        steady_clock::duration at_least{};
        core::HttpRequest request = get();
    };
    const std::vector<Case> cases = {
        {"header trickles in over longer than the idle bound", trickle, idle, std::nullopt, false,
         false, 400ms},
        {"the same past the overall deadline",
         trickle,
         {.connect = 2s, .idle = 300ms, .overall = 250ms},
         core::HttpStep::receive_header,
         true,
         false,
         250ms},
        {"never answers",
         [](Connection& c, int) {
             if (c.read_request()) c.hold();
         },
         idle, core::HttpStep::receive_header, true, false, 300ms},
        {"stalls in the body",
         [header](Connection& c, int) {
             if (c.read_request() && c.send(header + "01234")) c.hold();
         },
         idle, core::HttpStep::receive_body, true, false, 300ms},
        {"hangs up without answering", [](Connection& c, int) { c.read_request(); }, idle,
         core::HttpStep::receive_header, false, true},
        {"hangs up inside the header",
         [](Connection& c, int) {
             if (c.read_request()) c.send("HTTP/1.1 200 OK\r\nConte");
         },
         idle, core::HttpStep::receive_header, false, true},
        {"hangs up inside the body",
         [header](Connection& c, int) {
             if (c.read_request()) c.send(header + "01234");
         },
         idle, core::HttpStep::receive_body, false, true},
        {"not HTTP",
         [](Connection& c, int) {
             if (c.read_request()) c.send("garbage\r\n\r\n");
         },
         idle, core::HttpStep::receive_header},
        {"never reads the request",
         [](Connection& c, int) { c.ignore(); },
         idle,
         core::HttpStep::send,
         true,
         false,
         300ms,
         // More than the socket buffers on both sides hold.
         {.method = "POST", .target = "/", .headers = {}, .body = std::string(64u << 20, 'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        const Outcome out = exchange(server.port(), c.bounds, c.request);
        const core::HttpFailure* failure = out.failure();
        EXPECT_GE(out.took, c.at_least);
        EXPECT_LT(out.took, c.at_least + 1500ms);
        if (!c.step) {
            EXPECT_EQ(failure, nullptr) << failure->ec.message();
            EXPECT_EQ(**out.body, "0123456789");
            continue;
        }
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->step, *c.step) << failure->ec.message();
        EXPECT_EQ(failure->timed_out(), c.timed_out) << failure->ec.message();
        EXPECT_EQ(failure->closed_early(), c.closed_early) << failure->ec.message();
        EXPECT_TRUE(failure->ec);
    }
}

TEST(HttpExchange, ConnectionRefusedOrNotMadeWithinItsBound) {
    int closed_port = 0;
    { closed_port = ScriptedServer(nullptr).port(); }
    const Outcome refused = exchange(closed_port, kGenerous);
    ASSERT_NE(refused.failure(), nullptr);
    EXPECT_EQ(refused.failure()->step, core::HttpStep::connect);
    EXPECT_EQ(refused.failure()->ec.message(), "Connection refused");
    EXPECT_FALSE(refused.failure()->timed_out());

    // A listener whose queue of one is taken: the kernel drops further connection attempts.
    ScriptedServer full(nullptr, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(full.port()));
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const Outcome dropped = exchange(
        full.port(), core::HttpBounds{.connect = 300ms, .idle = 5s, .overall = std::nullopt});
    ::close(filler);
    ASSERT_NE(dropped.failure(), nullptr);
    EXPECT_EQ(dropped.failure()->step, core::HttpStep::connect);
    EXPECT_TRUE(dropped.failure()->timed_out());
    EXPECT_GE(dropped.took, 300ms);
    EXPECT_LT(dropped.took, 2s);
}

core::Task<bool> send_or_give_up(int port, steady_clock::duration after) {
    using namespace asio::experimental::awaitable_operators;
    core::HttpExchange http(co_await asio::this_coro::executor, "127.0.0.1",
                            static_cast<std::uint16_t>(port), kGenerous);
    // Named before the co_await (g++ 12, see core/runtime.hpp).
    auto sending = http.send(get());
    auto giving_up = core::sleep_for(after);
    auto first = co_await (std::move(sending) || std::move(giving_up));
    co_return first.index() == 1;
}

TEST(HttpExchange, ExchangeGivenUpClosesItsConnection) {
    ScriptedServer server([](Connection& c, int) {
        if (c.read_request()) c.hold();
    });
    EXPECT_TRUE(run_task(send_or_give_up(server.port(), 200ms)));
    // The server notices the close a little after the caller has moved on, so the count is polled
    // for up to 2 s.
    EXPECT_TRUE(pellion::testing::eventually([&] { return server.closed_by_peer() == 1; }, 2s));
}

TEST(HttpExchange, ManyAtOnceOnSeveralThreads) {
    ScriptedServer server([](Connection& c, int index) {
        if (!c.read_request()) return;
        const std::string body = std::to_string(index);
        // Holding each answer back makes the exchanges overlap instead of finishing one by one.
        c.pause(50ms);
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
    });
    constexpr int kExchanges = 8;
    asio::thread_pool pool(2);
    std::mutex mutex;
    std::vector<std::string> bodies;
    for (int i = 0; i < kExchanges; ++i) {
        auto task = exchange_on_this_executor("127.0.0.1", server.port(), kGenerous, get());
        // Handlers may run on both pool threads at once, so the lock guards bodies. After an
        // exception the Outcome is a default one without a body, which adds "failed" and spoils
        // the comparison below.
        asio::co_spawn(pool, std::move(task), [&](std::exception_ptr, Outcome out) {
            std::lock_guard lock(mutex);
            bodies.push_back(out.body && *out.body ? **out.body : "failed");
        });
    }
    // Waits for the pool to run out of work; from here on bodies is complete and needs no lock.
    pool.join();
    // Answers arrive in no fixed order. Sorting as text equals sorting by number only while the
    // indexes have one digit, which matters if kExchanges grows past ten.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

// An answer lost after the whole request went out is told apart from a request that never went
// out: the peer may have acted on the first. Through the tests' proxy, which loses the answer
// while the server does the work.
TEST(HttpExchange, AnswerLostAfterTheRequestWentOut) {
    using pellion::testing::TcpProxy;
    std::atomic<int> served = 0;
    ScriptedServer server([&](Connection& c, int) {
        while (c.read_request()) {
            ++served;
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    const core::HttpBounds idle{.connect = 2s, .idle = 300ms, .overall = std::nullopt};
    const core::HttpRequest marked{
        .method = "POST", .target = "/", .headers = {}, .body = "job-42"};
    struct Case {
        std::string name;
        std::function<void(TcpProxy&)> arm;
        bool timed_out;
        bool closed_early;
    };
    const std::vector<Case> cases = {
        {"answer dropped", [](TcpProxy& p) { p.drop_answer_once("job-42"); }, false, true},
        {"answer dropped, client reset",
         [](TcpProxy& p) { p.drop_answer_once("job-42", TcpProxy::Close::reset); }, false, false},
        {"answer held", [](TcpProxy& p) { p.hold_answer_once("job-42"); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpProxy proxy("127.0.0.1", server.port());
        // A request without the needle passes and leaves the trap armed.
        c.arm(proxy);
        const Outcome plain = exchange(proxy.port(), idle);
        ASSERT_EQ(plain.failure(), nullptr) << plain.failure()->ec.message();
        EXPECT_EQ(**plain.body, "ok");

        const int before = served;
        const Outcome lost = exchange(proxy.port(), idle, marked);
        ASSERT_NE(lost.failure(), nullptr);
        EXPECT_EQ(served, before + 1);  // the server did the work
        EXPECT_EQ(lost.failure()->step, core::HttpStep::receive_header);
        EXPECT_TRUE(lost.failure()->request_sent());
        EXPECT_EQ(lost.failure()->timed_out(), c.timed_out) << lost.failure()->ec.message();
        EXPECT_EQ(lost.failure()->closed_early(), c.closed_early) << lost.failure()->ec.message();
        EXPECT_EQ(proxy.drops() + proxy.holds(), 1);

        // Once only: the same request again is answered.
        const Outcome again = exchange(proxy.port(), idle, marked);
        EXPECT_EQ(again.failure(), nullptr);
        proxy.release();
    }

    // A black hole passes nothing either way; once lifted, what it kept is delivered.
    TcpProxy proxy("127.0.0.1", server.port());
    proxy.black_hole(true);
    const Outcome silent = exchange(proxy.port(), idle, marked);
    ASSERT_NE(silent.failure(), nullptr);
    EXPECT_TRUE(silent.failure()->timed_out());
    EXPECT_TRUE(silent.failure()->request_sent());
    proxy.black_hole(false);
    EXPECT_EQ(exchange(proxy.port(), idle).failure(), nullptr);
    EXPECT_EQ(proxy.connections(), 2);

    // Nobody behind the proxy: the client's connection is closed at once, before its request.
    int closed_port = 0;
    { closed_port = ScriptedServer(nullptr).port(); }
    TcpProxy nowhere("127.0.0.1", closed_port);
    const Outcome refused = exchange(nowhere.port(), idle);
    ASSERT_NE(refused.failure(), nullptr);
    EXPECT_FALSE(refused.failure()->timed_out());
}

TEST(HttpReason, StandardPhraseOrNothing) {
    EXPECT_EQ(core::http_reason(404), "Not Found");
    EXPECT_EQ(core::http_reason(500), "Internal Server Error");
    EXPECT_EQ(core::http_reason(520), std::nullopt);
    EXPECT_EQ(core::http_reason(0), std::nullopt);
}

#include "core/http_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace pellion::core {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::steady_clock;

// Completions yield the error code as the first tuple element, so a failed operation returns
// normally and can be tied to its step.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The connection under the exchange's bounds. Every read or write that starts gets the idle
// bound afresh (never past the deadline), also the ones inside Beast's composed reads and
// writes, so each byte moved counts as progress: a peer that trickles even its header is
// still waited for.
class BoundedStream {
  public:
    using executor_type = beast::tcp_stream::executor_type;

    // The overall deadline is fixed here, so time spent before send() is called counts against it.
    BoundedStream(executor_type executor, const HttpBounds& bounds)
        : stream_(std::move(executor)), idle_(bounds.idle) {
        if (bounds.overall) deadline_ = steady_clock::now() + *bounds.overall;
    }

    executor_type get_executor() { return stream_.get_executor(); }
    beast::tcp_stream& next_layer() { return stream_; }

    // The next operation may take `bound` from now, but never runs past the deadline.
    void arm(steady_clock::duration bound) {
        // With an idle bound of 10 s and 3 s left to the deadline, the expiry becomes 3 s from
        // now.
        auto at = steady_clock::now() + bound;
        if (deadline_ && *deadline_ < at) at = *deadline_;
        stream_.expires_at(at);
    }

    // Beast's composed operations call these two members for each piece they transfer, which is
    // how the expiry gets renewed in the middle of a message.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        arm(idle_);
        return stream_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        arm(idle_);
        return stream_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    beast::tcp_stream stream_;
    steady_clock::duration idle_;
    std::optional<steady_clock::time_point> deadline_;
};

std::unexpected<HttpFailure> failed(HttpStep step, const beast::error_code& ec) {
    return std::unexpected(HttpFailure{step, ec});
}

}  // namespace

bool HttpFailure::timed_out() const {
    return ec == beast::error::timeout;
}

// Beast reports partial_message when the connection ends inside a message and end_of_stream when
// it ends before the first byte of one.
bool HttpFailure::closed_early() const {
    return ec == http::error::partial_message || ec == http::error::end_of_stream;
}

bool HttpFailure::request_sent() const {
    return step == HttpStep::receive_header || step == HttpStep::receive_body;
}

// Touched only on `strand`, apart from its construction and destruction.
struct HttpExchange::Impl {
    Impl(asio::any_io_executor executor, std::string host_name, std::uint16_t port_number,
         const HttpBounds& bounds)
        : strand(asio::make_strand(std::move(executor))),
          stream(strand, bounds),
          host(std::move(host_name)),
          port(port_number),
          connect_bound(bounds.connect) {}

    // Errors are ignored because the socket may never have been connected, or the peer may already
    // have closed it.
    ~Impl() {
        beast::error_code ignored;
        stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    Task<HttpResult<void>> connect() {
        const std::string port_text = std::to_string(port);
        tcp::resolver::results_type endpoints;
        beast::error_code not_address;
        // A literal address skips the resolver and becomes a one-entry result list, so both paths
        // share the connect below.
        const auto address = asio::ip::make_address(host, not_address);
        if (!not_address) {
            const tcp::endpoint endpoint(address, port);
            endpoints = tcp::resolver::results_type::create(endpoint, host, port_text);
        } else {
            tcp::resolver resolver(stream.get_executor());
            auto [ec, found] = co_await resolver.async_resolve(host, port_text, kUseTuple);
            if (ec) co_return failed(HttpStep::resolve, ec);
            endpoints = std::move(found);
        }
        // One connect bound covers the attempts on all the endpoints together, not each of them.
        stream.arm(connect_bound);
        auto [ec, endpoint] = co_await stream.next_layer().async_connect(endpoints, kUseTuple);
        if (ec) co_return failed(HttpStep::connect, ec);
        co_return HttpResult<void>{};
    }

    Task<HttpResult<unsigned>> send(HttpRequest plain) {
        request.method_string(plain.method);
        request.target(plain.target);
        request.version(11);
        // set() replaces a field of the same name, so the last of two equal names wins. No Host
        // field is added here; it has to come with the headers.
        for (const auto& [name, value] : plain.headers) request.set(name, value);
        request.body() = std::move(plain.body);
        // Must follow the method and the body: it derives Content-Length from them, replacing one
        // given in the headers.
        request.prepare_payload();

        auto connected = co_await connect();
        if (!connected) co_return std::unexpected(connected.error());

        auto [write_ec, written] = co_await http::async_write(stream, request, kUseTuple);
        if (write_ec) co_return failed(HttpStep::send, write_ec);

        // An answer of 100 followed by 200 takes two rounds and returns 200. A parser handles a
        // single message, so each round makes a new one, while the buffer stays because it may
        // already hold the start of the next header.
        for (;;) {
            parser.emplace();
            auto [read_ec, read] =
                co_await http::async_read_header(stream, buffer, *parser, kUseTuple);
            if (read_ec) co_return failed(HttpStep::receive_header, read_ec);
            const unsigned code = parser->get().result_int();
            // An interim 1xx answer comes before the real one.
            if (code < 100 || code >= 200 || code == 101) co_return code;
        }
    }

    // Needs a send() that returned a status, since the parser is empty before that. A response
    // without a body is already complete after its header, and nothing more is read. The parser
    // keeps Beast's default body limit, and a longer body fails this step.
    Task<HttpResult<std::string>> read_body() {
        if (!parser->is_done()) {
            auto [ec, read] = co_await http::async_read(stream, buffer, *parser, kUseTuple);
            if (ec) co_return failed(HttpStep::receive_body, ec);
        }
        co_return std::move(parser->get().body());
    }

    // Declared before the stream, which is constructed from it.
    asio::strand<asio::any_io_executor> strand;
    BoundedStream stream;
    std::string host;
    std::uint16_t port;
    steady_clock::duration connect_bound;
    // Keeps bytes that arrived along with the header until the body is read, so it has to outlive
    // send().
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::optional<http::response_parser<http::string_body>> parser;
};

HttpExchange::HttpExchange(asio::any_io_executor executor, std::string host, std::uint16_t port,
                           HttpBounds bounds)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(host), port, bounds)) {}

HttpExchange::~HttpExchange() = default;

// Each step runs on the exchange's strand and holds the connection while it does, so a step
// still running when its caller is torn down never outlives the socket it uses.
Task<HttpResult<unsigned>> HttpExchange::send(HttpRequest request) {
    // The lambda captures nothing on purpose: captures live in the closure, while parameters are
    // moved into the coroutine's own frame and last as long as it runs.
    auto step = [](std::shared_ptr<Impl> impl, HttpRequest r) -> Task<HttpResult<unsigned>> {
        co_return co_await impl->send(std::move(r));
    };
    // Named before the co_await (g++ 12, see core/runtime.hpp).
    auto task = step(impl_, std::move(request));
    co_return co_await asio::co_spawn(impl_->strand, std::move(task), asio::use_awaitable);
}

Task<HttpResult<std::string>> HttpExchange::read_body() {
    auto step = [](std::shared_ptr<Impl> impl) -> Task<HttpResult<std::string>> {
        co_return co_await impl->read_body();
    };
    auto task = step(impl_);
    co_return co_await asio::co_spawn(impl_->strand, std::move(task), asio::use_awaitable);
}

std::optional<std::string_view> http_reason(unsigned code) {
    const http::status status = http::int_to_status(code);
    // Without this check an unlisted code would get Beast's placeholder text as its reason. The
    // view returned below refers to static text and stays valid.
    if (status == http::status::unknown) return std::nullopt;
    const auto reason = http::obsolete_reason(status);
    return std::string_view(reason.data(), reason.size());
}

}  // namespace pellion::core

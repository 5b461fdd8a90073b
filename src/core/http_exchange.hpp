#pragma once

// One HTTP/1.1 request and its response on a connection of its own, for the station's HTTP
// clients. Each client turns the failures into its own messages. Beast stays in
// http_exchange.cpp: a unit that includes it takes seconds longer to compile.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/runtime.hpp"

namespace pellion::core {

struct HttpRequest {
    std::string method;  // "GET", "POST"
    std::string target;  // "/path?query"
    // Sent in this order; Content-Length is added for a body.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// How long an exchange may wait. A step that has not finished when its bound runs out fails
// with a timeout; so does any step still running at the overall deadline.
struct HttpBounds {
    // For the connection to be made.
    std::chrono::steady_clock::duration connect;
    // Once connected, for each read or write to move at least a byte: a peer that keeps going,
    // however slowly, is waited for.
    std::chrono::steady_clock::duration idle;
    // For the whole exchange, counted from its construction; none when not given.
    std::optional<std::chrono::steady_clock::duration> overall;
};

enum class HttpStep {
    resolve,         // the host name to addresses
    connect,         //
    send,            // the request
    receive_header,  // up to the final response's header
    receive_body,    // the rest of the response
};

struct HttpFailure {
    HttpStep step;
    boost::system::error_code ec;

    // A bound or the deadline ran out.
    bool timed_out() const;
    // The peer closed the connection before the response was complete.
    bool closed_early() const;
    // The whole request went out before the step failed: the peer may have acted on it.
    bool request_sent() const;
};

template <class T>
using HttpResult = std::expected<T, HttpFailure>;

// One exchange: send() then, for the body, read_body(). It runs on a strand of its own made from
// the executor it is given, so the socket and its timer are never touched from two worker
// threads at once, while other exchanges proceed in parallel. Destroying it shuts the connection
// down; a step that is cancelled ends with an error and nothing else.
class HttpExchange {
  public:
    // `host` is a name or an address (IPv6 without brackets).
    HttpExchange(asio::any_io_executor executor, std::string host, std::uint16_t port,
                 HttpBounds bounds);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Connects, sends `request` and reads the final response's header, skipping interim 1xx
    // answers (101 is final); returns its status code. Call once.
    Task<HttpResult<unsigned>> send(HttpRequest request);
    // Reads the rest of the response whose header send() returned: its body.
    Task<HttpResult<std::string>> read_body();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The standard reason phrase for `code`, as the HTTP library names it; nothing for a code it
// does not know.
std::optional<std::string_view> http_reason(unsigned code);

}  // namespace pellion::core

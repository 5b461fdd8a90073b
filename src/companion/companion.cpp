#include "companion/companion.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "companion/base_url.hpp"
#include "models/text.hpp"

namespace pellion::companion {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Shortest text that reads back to the same double, never in exponent form, and with ".0" on a
// whole number so that it still reads as a real number.
std::string number_text(double value) {
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, ec == std::errc() ? end : buf);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// nlohmann writes keys and strings; its own number output is not the required form, so the time
// (always the last member, written as null) is spliced in as text.
std::string dump_with_time(const nlohmann::ordered_json& body, double time) {
    std::string out = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    constexpr std::string_view kPlaceholder = "null}";
    out.replace(out.size() - kPlaceholder.size(), kPlaceholder.size() - 1, number_text(time));
    return out;
}

// The status with its standard reason phrase. Beast also names 444, 499 and 599, which are
// some servers' private codes rather than standard ones.
std::string status_text(unsigned code) {
    const auto reason = http::obsolete_reason(http::int_to_status(code));
    if (http::int_to_status(code) == http::status::unknown || code == 444 || code == 499 ||
        code == 599) {
        return fmt::format("{} <unknown status code>", code);
    }
    return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

bool fits_in_path(std::string_view serial) {
    for (char c : serial) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum) return false;
    }
    return !serial.empty();
}

}  // namespace

Result<double> seconds_since_epoch(std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    if (since.count() < 0) {
        return fail("Computing time since epoch",
                    Error(fmt::format("The clock reads {:.9f} s before the Unix epoch",
                                      std::chrono::duration<double>(-since).count())));
    }
    const auto secs = since.count() / 1'000'000'000;
    const auto nanos = since.count() % 1'000'000'000;
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

std::string to_json(const models::BatteryScan& scan) {
    nlohmann::ordered_json body;
    body["serial_number"] = scan.serial_number;
    body["scan_time"] = nullptr;
    return dump_with_time(body, scan.scan_time);
}

std::string to_json(const models::AssemblyReport& report) {
    nlohmann::ordered_json body;
    body["serial"] = report.serial;
    body["battery"] = report.battery ? nlohmann::ordered_json(*report.battery) : nullptr;
    body["timestamp"] = nullptr;
    return dump_with_time(body, report.timestamp);
}

namespace {

// What every request needs from the client; shared read-only by requests in flight.
struct ClientState {
    BaseUrl base;
    Config config;
};

using Request = http::request<http::string_body>;
using ResponseParser = http::response_parser<http::string_body>;

// One request on its own connection. Every step runs against a single deadline, set when the
// exchange starts, so the whole request cannot outlast the configured timeout.
class Exchange {
  public:
    Exchange(std::shared_ptr<const ClientState> impl, asio::any_io_executor executor,
             http::verb method, std::string target, std::optional<std::string> json)
        : impl_(std::move(impl)),
          stream_(executor),
          deadline_(steady_clock::now() + impl_->config.timeout) {
        request_.method(method);
        request_.target(target);
        request_.version(11);
        request_.set(http::field::host, impl_->base.host_header);
        if (json) {
            request_.set(http::field::content_type, "application/json");
            request_.body() = std::move(*json);
        }
        request_.prepare_payload();
        const auto verb = http::to_string(method);
        label_ = fmt::format("{} {}{}", std::string_view(verb.data(), verb.size()),
                             impl_->base.origin, target);
    }

    ~Exchange() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Connects, sends the request and reads the final response's header.
    Task<Result<unsigned>> send() {
        auto connected = co_await connect();
        if (!connected) co_return failure(std::move(connected.error()));

        stream_.expires_at(deadline_);
        auto [write_ec, written] = co_await http::async_write(stream_, request_, kUseTuple);
        if (write_ec) co_return failure("Writing the request", write_ec);

        for (;;) {
            parser_.emplace();
            stream_.expires_at(deadline_);
            auto [read_ec, read] =
                co_await http::async_read_header(stream_, buffer_, *parser_, kUseTuple);
            if (read_ec) co_return failure("Reading the response", read_ec);
            const unsigned code = parser_->get().result_int();
            // An interim 1xx answer comes before the real one.
            if (code < 100 || code >= 200 || code == 101) co_return code;
        }
    }

    // Reads the rest of the response whose header send() returned.
    Task<Result<std::string>> read_body() {
        if (!parser_->is_done()) {
            stream_.expires_at(deadline_);
            auto [ec, read] = co_await http::async_read(stream_, buffer_, *parser_, kUseTuple);
            if (ec) co_return failure("Reading the response body", ec);
        }
        co_return std::move(parser_->get().body());
    }

  private:
    Task<Result<void>> connect() {
        const BaseUrl& base = impl_->base;
        const auto port = std::to_string(base.port);
        tcp::resolver::results_type endpoints;
        if (base.host_is_address) {
            const tcp::endpoint endpoint(asio::ip::make_address(base.host), base.port);
            endpoints = tcp::resolver::results_type::create(endpoint, base.host, port);
        } else {
            tcp::resolver resolver(stream_.get_executor());
            auto [ec, found] = co_await resolver.async_resolve(base.host, port, kUseTuple);
            if (ec) co_return fail(fmt::format("Resolving {}", base.host), error_of(ec));
            endpoints = std::move(found);
        }
        stream_.expires_at(deadline_);
        auto [ec, endpoint] = co_await stream_.async_connect(endpoints, kUseTuple);
        if (ec) co_return fail(fmt::format("Connecting to {}", base.host_header), error_of(ec));
        co_return Result<void>{};
    }

    Error error_of(const beast::error_code& ec) const {
        if (ec == beast::error::timeout) {
            return Error(fmt::format("No complete response within {}",
                                     std::chrono::duration<double>(impl_->config.timeout)));
        }
        return Error::from_error_code(ec);
    }

    std::unexpected<Error> failure(Error cause) const {
        return std::unexpected(Error(label_, std::move(cause)));
    }
    std::unexpected<Error> failure(const char* step, const beast::error_code& ec) const {
        return failure(Error(step, error_of(ec)));
    }

    std::shared_ptr<const ClientState> impl_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    Request request_;
    std::optional<ResponseParser> parser_;
    steady_clock::time_point deadline_;
    std::string label_;
};

// Runs `task` on a strand of the caller's executor: the stream and its deadline timer are then
// never touched from two worker threads at once, while other requests proceed in parallel.
template <class T>
Task<T> on_own_strand(Task<T> task) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

void observe(const ClientState& impl, const Error* failure) {
    if (impl.config.observer) impl.config.observer(failure);
}

Task<Result<std::string>> fetch_mapping(std::shared_ptr<const ClientState> impl,
                                        std::string serial) {
    Exchange exchange(impl, co_await asio::this_coro::executor, http::verb::get,
                      "/serial_mapping/" + serial, std::nullopt);
    auto status = co_await exchange.send();
    if (!status) {
        observe(*impl, &status.error());
        co_return std::unexpected(
            std::move(status.error()).context("Requesting serial mapping from zorbin-companion"));
    }
    if (*status != 200) {
        observe(*impl, nullptr);
        co_return fail(
            fmt::format("Failed to get PCB S/N to product S/N mapping. Status code: {}", *status));
    }
    auto body = co_await exchange.read_body();
    observe(*impl, body ? nullptr : &body.error());
    if (!body) {
        co_return std::unexpected(
            std::move(body.error()).context("Parsing serial mapping response"));
    }
    co_return models::text::from_utf8_lossy(*body);
}

Task<Result<unsigned>> post(std::shared_ptr<const ClientState> impl, std::string target,
                            std::string json) {
    Exchange exchange(impl, co_await asio::this_coro::executor, http::verb::post, std::move(target),
                      std::move(json));
    auto status = co_await exchange.send();
    observe(*impl, status ? nullptr : &status.error());
    co_return status;
}

}  // namespace

struct CompanionClient::Impl : ClientState {};

Result<std::shared_ptr<CompanionClient>> CompanionClient::build(Config config) {
    auto base = parse_base_url(config.base_url);
    if (!base) return std::unexpected(std::move(base.error()));
    if (config.timeout <= steady_clock::duration::zero()) {
        return fail("The companion request timeout must be positive");
    }
    auto impl = std::make_shared<Impl>(Impl{{std::move(*base), std::move(config)}});
    return std::shared_ptr<CompanionClient>(new CompanionClient(std::move(impl)));
}

Task<Result<std::string>> CompanionClient::serial_mapping(models::Pcb pcb) {
    std::string serial = std::move(pcb.ser);
    // A parsed serial is [0-9A-Z] only, so it goes into the path as it is; anything else could
    // change the request and is refused.
    if (!fits_in_path(serial)) {
        co_return fail("Requesting serial mapping from zorbin-companion",
                       Error(fmt::format("PCB serial number {} cannot be sent in a request path",
                                         models::text::debug_quoted(serial))));
    }
    co_return co_await on_own_strand(fetch_mapping(impl_, std::move(serial)));
}

Result<models::BatteryScan> CompanionClient::battery_scan(models::Battery battery) const {
    auto now = seconds_since_epoch(impl_->config.clock());
    if (!now) return std::unexpected(std::move(now.error()));
    return models::BatteryScan{std::move(battery.serial_number), *now};
}

Task<Result<void>> CompanionClient::battery_scanned(models::BatteryScan scan) {
    std::string json = to_json(scan);
    auto status = co_await on_own_strand(post(impl_, "/battery_scanned", std::move(json)));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return Result<void>{};
}

Task<Result<void>> CompanionClient::battery_scanned(models::Battery battery) {
    auto scan = battery_scan(std::move(battery));
    if (!scan) co_return std::unexpected(std::move(scan.error()));
    co_return co_await battery_scanned(std::move(*scan));
}

Task<Result<unsigned>> CompanionClient::send_assembly_report(
    models::OrvitPcb pcb, std::optional<models::Battery> battery) {
    models::AssemblyReport report{std::move(pcb.product_sn), std::nullopt, 0.0};
    if (battery) report.battery = std::move(battery->serial_number);
    auto now = seconds_since_epoch(impl_->config.clock());
    if (!now) co_return std::unexpected(std::move(now.error()));
    report.timestamp = *now;
    auto status = co_await on_own_strand(post(impl_, "/assembly_report", to_json(report)));
    if (!status) {
        co_return std::unexpected(
            std::move(status.error()).context("Sending battery assignment request"));
    }
    co_return *status;
}

Result<void> CompanionClient::check_assembly_status(unsigned status) {
    if (status < 200 || status > 299) {
        return fail(
            fmt::format("Failed to submit battery assignment to zorbin-companion: status code {}",
                        status_text(status)));
    }
    return {};
}

Task<Result<void>> CompanionClient::assembly_report(models::OrvitPcb pcb,
                                                    std::optional<models::Battery> battery) {
    auto status = co_await send_assembly_report(std::move(pcb), std::move(battery));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return check_assembly_status(*status);
}

}  // namespace pellion::companion

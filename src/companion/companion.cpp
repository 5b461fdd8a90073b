#include "companion/companion.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "companion/base_url.hpp"
#include "core/http_exchange.hpp"
#include "models/text.hpp"

namespace pellion::companion {

using std::chrono::steady_clock;

namespace {

// Shortest text that reads back to the same double, never in exponent form, and with ".0" on a
// whole number so that it still reads as a real number.
std::string number_text(double value) {
    // In fixed form the largest double has 309 digits before the point and the smallest needs 324
    // places after it, so 400 characters hold any finite value.
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, ec == std::errc() ? end : buf);
    // 1700000000 comes out of to_chars without a point and becomes 1700000000.0, while 0.25 stays
    // as it is.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// nlohmann writes keys and strings; its own number output is not the required form, so the time
// (always the last member, written as null) is spliced in as text.
std::string dump_with_time(const nlohmann::ordered_json& body, double time) {
    // The compact form matters: with indentation the text would not end in exactly null} and the
    // splice below would cut the wrong characters. Invalid UTF-8 in a serial is replaced instead
    // of making dump throw.
    std::string out = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    constexpr std::string_view kPlaceholder = "null}";
    // Takes out the four letters of the last null and keeps the brace: {"scan_time":null} with
    // 1700000000.5 becomes {"scan_time":1700000000.5}. A null battery earlier in the text is not
    // touched.
    out.replace(out.size() - kPlaceholder.size(), kPlaceholder.size() - 1, number_text(time));
    return out;
}

// The status with its standard reason phrase. Beast also names 444, 499 and 599, which are
// some servers' private codes rather than standard ones.
std::string status_text(unsigned code) {
    const auto reason = core::http_reason(code);
    if (!reason || code == 444 || code == 499 || code == 599) {
        return fmt::format("{} <unknown status code>", code);
    }
    return fmt::format("{} {}", code, *reason);
}

// ASCII letters and digits need no escaping and cannot start another path segment or a query. An
// empty serial is refused as well, since the path would then name no serial.
bool fits_in_path(std::string_view serial) {
    for (char c : serial) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum) return false;
    }
    return !serial.empty();
}

}  // namespace

core::Result<double> seconds_since_epoch(std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    if (since.count() < 0) {
        return core::fail("Computing time since epoch",
                          core::Error(fmt::format("The clock reads {:.9f} s before the Unix epoch",
                                                  std::chrono::duration<double>(-since).count())));
    }
    const auto secs = since.count() / 1'000'000'000;
    const auto nanos = since.count() % 1'000'000'000;
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

std::string to_json(const models::BatteryScan& scan) {
    nlohmann::ordered_json body;
    body["serial_number"] = scan.serial_number;
    // This key has to be added last, because dump_with_time overwrites the end of the text
    // whatever member stands there.
    body["scan_time"] = nullptr;
    return dump_with_time(body, scan.scan_time);
}

std::string to_json(const models::AssemblyReport& report) {
    nlohmann::ordered_json body;
    body["serial"] = report.serial;
    // A report without a battery still carries the key, with null as its value.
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

// One request on its own connection. Every step runs against a single deadline, set when the
// exchange starts, so the whole request cannot outlast the configured timeout.
class Exchange {
  public:
    Exchange(std::shared_ptr<const ClientState> impl, asio::any_io_executor executor,
             std::string method, std::string target, std::optional<std::string> json)
        : impl_(std::move(impl)),
          http_(std::move(executor), impl_->base.host, impl_->base.port,
                core::HttpBounds{.connect = impl_->config.timeout,
                                 .idle = impl_->config.timeout,
                                 .overall = impl_->config.timeout}) {
        label_ = fmt::format("{} {}{}", method, impl_->base.origin, target);
        request_.method = std::move(method);
        request_.target = std::move(target);
        request_.headers.emplace_back("Host", impl_->base.host_header);
        if (json) {
            request_.headers.emplace_back("Content-Type", "application/json");
            request_.body = std::move(*json);
        }
    }

    // Connects, sends the request and reads the final response's header.
    core::Task<core::Result<unsigned>> send() {
        if (!impl_->config.off.empty())
            co_return std::unexpected(core::Error(label_, core::Error(impl_->config.off)));
        auto status = co_await http_.send(std::move(request_));
        if (!status) co_return failure(status.error());
        co_return *status;
    }

    // Reads the rest of the response whose header send() returned.
    core::Task<core::Result<std::string>> read_body() {
        auto body = co_await http_.read_body();
        if (!body) co_return failure(body.error());
        co_return std::move(*body);
    }

  private:
    core::Error error_of(const core::HttpFailure& failure) const {
        if (failure.timed_out()) {
            return core::Error(fmt::format("No complete response within {}",
                                           std::chrono::duration<double>(impl_->config.timeout)));
        }
        return core::Error::from_error_code(failure.ec);
    }

    std::unexpected<core::Error> failure(const core::HttpFailure& failure) const {
        const BaseUrl& base = impl_->base;
        std::string step;
        switch (failure.step) {
            case core::HttpStep::resolve:
                step = fmt::format("Resolving {}", base.host);
                break;
            case core::HttpStep::connect:
                step = fmt::format("Connecting to {}", base.host_header);
                break;
            case core::HttpStep::send:
                step = "Writing the request";
                break;
            case core::HttpStep::receive_header:
                step = "Reading the response";
                break;
            case core::HttpStep::receive_body:
                step = "Reading the response body";
                break;
        }
        return std::unexpected(
            core::Error(label_, core::Error(std::move(step), error_of(failure))));
    }

    std::shared_ptr<const ClientState> impl_;
    core::HttpExchange http_;
    core::HttpRequest request_;
    std::string label_;
};

// The pointers in `outcome` refer to the caller's locals, so an observer that wants to keep an
// error has to copy it during the call.
void observe(const ClientState& impl, const ExchangeOutcome& outcome) {
    if (impl.config.observer) impl.config.observer(outcome);
}

std::shared_ptr<void> watch(const ClientState& impl) {
    return impl.config.watch ? impl.config.watch() : nullptr;
}

core::Task<core::Result<std::string>> fetch_mapping(std::shared_ptr<const ClientState> impl,
                                                    std::string serial) {
    const auto watching = watch(*impl);
    Exchange exchange(impl, co_await asio::this_coro::executor, "GET", "/serial_mapping/" + serial,
                      std::nullopt);
    auto status = co_await exchange.send();
    if (!status) {
        observe(*impl, {.failure = &status.error()});
        co_return std::unexpected(
            std::move(status.error()).context("Requesting serial mapping from zorbin-companion"));
    }
    if (*status != 200) {
        observe(*impl, {.status = *status});
        co_return core::fail(
            fmt::format("Failed to get PCB S/N to product S/N mapping. Status code: {}", *status));
    }
    auto body = co_await exchange.read_body();
    observe(*impl,
            body ? ExchangeOutcome{.status = *status} : ExchangeOutcome{.failure = &body.error()});
    if (!body) {
        co_return std::unexpected(
            std::move(body.error()).context("Parsing serial mapping response"));
    }
    co_return models::text::from_utf8_lossy(*body);
}

// `report`: the request is an assembly report, which only a 2xx status delivers.
core::Task<core::Result<unsigned>> post(std::shared_ptr<const ClientState> impl, std::string target,
                                        std::string json, bool report) {
    const auto watching = watch(*impl);
    Exchange exchange(impl, co_await asio::this_coro::executor, "POST", std::move(target),
                      std::move(json));
    auto status = co_await exchange.send();
    if (!status) {
        observe(*impl, {.failure = &status.error()});
    } else {
        const core::Result<void> taken =
            report ? CompanionClient::check_assembly_status(*status) : core::Result<void>{};
        observe(*impl, {.status = *status, .refused = taken ? nullptr : &taken.error()});
    }
    co_return status;
}

}  // namespace

// Deriving from ClientState lets a shared_ptr to the private Impl convert to the pointer type that
// the helpers above take.
struct CompanionClient::Impl : ClientState {};

core::Result<std::shared_ptr<CompanionClient>> CompanionClient::build(Config config) {
    auto base =
        config.off.empty() ? parse_base_url(config.base_url) : core::Result<BaseUrl>(BaseUrl{});
    if (!base) return std::unexpected(std::move(base.error()));
    if (config.timeout <= steady_clock::duration::zero()) {
        return core::fail("The companion request timeout must be positive");
    }
    auto impl = std::make_shared<Impl>(Impl{{std::move(*base), std::move(config)}});
    return std::shared_ptr<CompanionClient>(new CompanionClient(std::move(impl)));
}

core::Task<core::Result<std::string>> CompanionClient::serial_mapping(models::Pcb pcb) {
    std::string serial = std::move(pcb.ser);
    // A parsed serial is [0-9A-Z] only, so it goes into the path as it is; anything else could
    // change the request and is refused.
    if (!fits_in_path(serial)) {
        co_return core::fail(
            "Requesting serial mapping from zorbin-companion",
            core::Error(fmt::format("PCB serial number {} cannot be sent in a request path",
                                    models::text::debug_quoted(serial))));
    }
    co_return co_await fetch_mapping(impl_, std::move(serial));
}

core::Result<models::BatteryScan> CompanionClient::battery_scan(models::Battery battery) const {
    auto now = seconds_since_epoch(impl_->config.clock());
    if (!now) return std::unexpected(std::move(now.error()));
    return models::BatteryScan{std::move(battery.serial_number), *now};
}

core::Task<core::Result<void>> CompanionClient::battery_scanned(models::BatteryScan scan) {
    std::string json = to_json(scan);
    auto status = co_await post(impl_, "/battery_scanned", std::move(json), false);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return core::Result<void>{};
}

core::Task<core::Result<void>> CompanionClient::battery_scanned(models::Battery battery) {
    auto scan = battery_scan(std::move(battery));
    if (!scan) co_return std::unexpected(std::move(scan.error()));
    co_return co_await battery_scanned(std::move(*scan));
}

core::Task<core::Result<unsigned>> CompanionClient::send_assembly_report(
    models::OrvitPcb pcb, std::optional<models::Battery> battery) {
    models::AssemblyReport report{std::move(pcb.product_sn), std::nullopt, 0.0};
    if (battery) report.battery = std::move(battery->serial_number);
    auto now = seconds_since_epoch(impl_->config.clock());
    if (!now) co_return std::unexpected(std::move(now.error()));
    report.timestamp = *now;
    auto status = co_await post(impl_, "/assembly_report", to_json(report), true);
    if (!status) {
        co_return std::unexpected(
            std::move(status.error()).context(std::string(kReportNotDelivered)));
    }
    co_return *status;
}

core::Result<void> CompanionClient::check_assembly_status(unsigned status) {
    if (status < 200 || status > 299) {
        return core::fail(
            fmt::format("Failed to submit battery assignment to zorbin-companion: status code {}",
                        status_text(status)));
    }
    return {};
}

core::Task<core::Result<void>> CompanionClient::assembly_report(
    models::OrvitPcb pcb, std::optional<models::Battery> battery) {
    auto status = co_await send_assembly_report(std::move(pcb), std::move(battery));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return check_assembly_status(*status);
}

}  // namespace pellion::companion

#include "tasks/barcode_printer/ipp_print.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <cups/http.h>
#include <cups/ipp.h>

#include <fmt/format.h>

#include "core/http_exchange.hpp"
#include "core/log.hpp"
#include "core/user_account.hpp"
#include "core/utf8.hpp"

namespace pellion::tasks::barcode_printer {
namespace {

// Same target as the printer task's own log lines, so one log level setting governs both.
constexpr auto kLogTarget = "pellion::tasks::barcode_printer";
constexpr const char* kUserAgent = "Pellion IPP/1.1";

IppMessage new_request(ipp_op_t op, const PrinterClient& client) {
    // Built by hand: ippNewRequest would make it IPP 2.0 with the locale's language.
    IppMessage req(ippNew());
    ippSetVersion(req.get(), 1, 1);
    ippSetOperation(req.get(), op);
    // IPP wants a request id above zero. A constant is enough because a connection carries a
    // single request, so there are no answers to tell apart.
    ippSetRequestId(req.get(), 1);
    // The order is part of the protocol: charset first, natural language second, then the target.
    // Callers append their own attributes after these.
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr,
                 "utf-8");
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language",
                 nullptr, "en");
    // libcups copies the string into the message, so callers may move `client` away once the
    // request is built.
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 client.printer_uri().c_str());
    return req;
}

// Driver options that select the 23 mm label, cutting and quality.
void add_label_options(ipp_t* req) {
    constexpr std::array<std::pair<const char*, bool>, 6> booleans = {{
        {"AutoCut", true},
        {"AutoEject", true},
        {"Collate", false},
        {"HalfCut", true},
        {"MirrorPrint", false},
        {"RequireMatchingLabelSize", false},
    }};
    constexpr std::array<std::pair<const char*, const char*>, 6> strings = {{
        {"CutLabel", "0"},
        {"ExtraMargin", "0mm"},
        {"PrintQuality", "High"},
        {"PageSize", "23x23mm"},
        {"Resolution", "300x600dpi"},
        {"MediaType", "Labels"},
    }};
    // These go into the job group, so operation attributes must all be added before this function
    // is called.
    for (const auto& [name, value] : booleans) ippAddBoolean(req, IPP_TAG_JOB, name, value ? 1 : 0);
    for (const auto& [name, value] : strings) {
        // The driver expects charset-tagged values; ippAddString lower-cases those, so the
        // value is set again afterwards to keep its case ("High", "Labels").
        ipp_attribute_t* attr =
            ippAddString(req, IPP_TAG_JOB, IPP_TAG_CHARSET, name, nullptr, value);
        // Takes the address of `attr` because libcups may move the attribute when it changes a
        // value. Element 0 is the single value added above.
        ippSetString(req, &attr, 0, value);
    }
}

std::optional<models::JobId> first_job_id(ipp_t* response) {
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
         attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (ippGetGroupTag(attr) != IPP_TAG_JOB || name == nullptr ||
            std::strcmp(name, "job-id") != 0)
            continue;
        if (ippGetValueTag(attr) != IPP_TAG_INTEGER || ippGetCount(attr) < 1) return std::nullopt;
        return models::JobId{ippGetInteger(attr, 0)};
    }
    return std::nullopt;
}

std::string attribute_text(ipp_attribute_t* attr) {
    std::string text(256, '\0');
    std::size_t needed = ippAttributeString(attr, text.data(), text.size());
    // The returned length leaves out the terminating NUL, so a length equal to the buffer size has
    // already been cut. A 300-character value returns 300 against 256, the buffer grows to 301 and
    // the second call writes it whole.
    if (needed >= text.size()) {
        text.resize(needed + 1);
        needed = ippAttributeString(attr, text.data(), text.size());
    }
    // Drops the NUL and the unused tail, so the string's size matches its text.
    text.resize(needed);
    return text;
}

void trace_job_groups(ipp_t* response) {
    if (!core::log::for_target(kLogTarget).should_log(spdlog::level::trace)) return;
    bool in_job_group = false;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
         attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        // A nameless attribute separates two groups of the same kind.
        if (name == nullptr || ippGetGroupTag(attr) != IPP_TAG_JOB) {
            in_job_group = false;
            continue;
        }
        if (!in_job_group) {
            LOG_TRACE(kLogTarget, "Printing job attributes for group {}", "JobAttributes");
            in_job_group = true;
        }
        LOG_TRACE(kLogTarget, "- {}: {}", name, attribute_text(attr));
    }
}

// "10s", or "250ms" for a bound that is not whole seconds.
std::string duration_text(std::chrono::steady_clock::duration d) {
    using namespace std::chrono;
    // 10 s leaves no remainder and gives "10s"; 1500 ms leaves 500 ms and gives "1500ms" rather
    // than a rounded "1s".
    if (d % seconds(1) == steady_clock::duration::zero())
        return fmt::format("{}s", duration_cast<seconds>(d).count());
    return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
}

// What went wrong in the exchange with the print server, as this client words it.
core::Error exchange_error(const PrinterClient& client, const core::HttpFailure& failure) {
    const std::string& message = failure.ec.message();
    switch (failure.step) {
        case core::HttpStep::resolve:
        case core::HttpStep::connect:
            if (failure.timed_out())
                return core::Error(fmt::format("Connecting to {}:{}: Not connected within {}",
                                               client.host(), client.port(),
                                               duration_text(client.timeouts().connect)));
            return core::Error(
                fmt::format("Connecting to {}:{}: {}", client.host(), client.port(), message));
        case core::HttpStep::send:
            if (failure.timed_out())
                return core::Error(fmt::format("Sending HTTP request: Nothing sent for {}",
                                               duration_text(client.timeouts().idle)));
            return core::Error(fmt::format("Sending HTTP request: {}", message));
        case core::HttpStep::receive_header:
        case core::HttpStep::receive_body:
            break;
    }
    if (failure.timed_out())
        return core::Error(fmt::format("Reading HTTP response: Nothing received for {}",
                                       duration_text(client.timeouts().idle)));
    if (failure.closed_early())
        return core::Error("Reading HTTP response: Connection closed by the server");
    return core::Error(fmt::format("Reading HTTP response: {}", message));
}

}  // namespace

std::optional<std::string> encode_ipp(ipp_t* ipp) {
    std::string out;
    ippSetState(ipp, IPP_STATE_IDLE);
    const ipp_state_t state = ippWriteIO(
        &out,
        [](void* dst, ipp_uchar_t* buf, size_t len) -> ssize_t {
            static_cast<std::string*>(dst)->append(reinterpret_cast<const char*>(buf), len);
            return static_cast<ssize_t>(len);
        },
        1, nullptr, ipp);
    if (state != IPP_STATE_DATA) return std::nullopt;
    return out;
}

IppMessage decode_ipp(std::string_view bytes, std::size_t* consumed) {
    struct Cursor {
        std::string_view data;
        std::size_t at = 0;
    } cursor{bytes};
    IppMessage ipp(ippNew());
    const ipp_state_t state = ippReadIO(
        &cursor,
        [](void* src, ipp_uchar_t* buf, size_t len) -> ssize_t {
            auto* c = static_cast<Cursor*>(src);
            const std::size_t n = std::min(len, c->data.size() - c->at);
            std::memcpy(buf, c->data.data() + c->at, n);
            c->at += n;
            return static_cast<ssize_t>(n);
        },
        1, nullptr, ipp.get());
    if (state != IPP_STATE_DATA) return nullptr;
    if (consumed) *consumed = cursor.at;
    return ipp;
}

// `reason` must not be empty: exchange recognises a client that is off by its non-empty reason.
PrinterClient PrinterClient::off(std::string reason) {
    PrinterClient client;
    client.off_ = std::move(reason);
    return client;
}

core::Result<PrinterClient> PrinterClient::from_uri(const std::string& uri, IppTimeouts timeouts) {
    std::array<char, 32> scheme{};
    std::array<char, 256> userpass{};
    std::array<char, 256> host{};
    std::array<char, 1024> resource{};
    int port = 0;
    const http_uri_status_t status = httpSeparateURI(
        HTTP_URI_CODING_ALL, uri.c_str(), scheme.data(), scheme.size(), userpass.data(),
        userpass.size(), host.data(), host.size(), &port, resource.data(), resource.size());
    if (status != HTTP_URI_STATUS_OK) return core::fail(httpURIStatusString(status));
    const std::string_view scheme_name = scheme.data();
    if (scheme_name != "http" && scheme_name != "ipp")
        return core::fail(fmt::format("Unsupported URI scheme `{}`", scheme_name));
    if (host[0] == '\0') return core::fail(httpURIStatusString(HTTP_URI_STATUS_BAD_HOSTNAME));

    PrinterClient client;
    client.host_ = host.data();
    client.port_ = port;
    client.resource_ = resource.data();
    client.printer_uri_ = "ipp" + uri.substr(scheme_name.size());
    const bool ipv6 = client.host_.find(':') != std::string::npos;
    client.host_header_ = ipv6 ? fmt::format("[{}]:{}", client.host_, port)
                               : fmt::format("{}:{}", client.host_, port);
    if (timeouts.connect <= std::chrono::steady_clock::duration::zero() ||
        timeouts.idle <= std::chrono::steady_clock::duration::zero())
        return core::fail("The print server timeouts must be positive");
    client.timeouts_ = timeouts;
    return client;
}

std::optional<std::string> user_name_from_database() {
    auto account = core::effective_user_account();
    if (!account || account->name.empty()) return std::nullopt;
    return std::move(account->name);
}

std::string requesting_user_name(const UserNameSource& source) {
    auto name = source ? source() : std::nullopt;
    if (!name || !core::is_valid_utf8(*name)) return "unknown";
    return *name;
}

core::Task<core::Result<IppMessage>> exchange(
    PrinterClient client, IppMessage request, std::optional<PrintDocument> document,
    std::optional<std::chrono::steady_clock::duration> overall) {
    auto answer = co_await exchange_telling_sent(std::move(client), std::move(request),
                                                 std::move(document), overall);
    if (!answer) co_return std::unexpected(std::move(answer.error().cause));
    co_return std::move(*answer);
}

core::Task<std::expected<IppMessage, ExchangeFailure>> exchange_telling_sent(
    PrinterClient client, IppMessage request, std::optional<PrintDocument> document,
    std::optional<std::chrono::steady_clock::duration> overall) {
    using Failed = std::unexpected<ExchangeFailure>;
    const auto plain = [](std::string message) {
        return Failed(ExchangeFailure{core::Error(std::move(message))});
    };
    if (!client.off_reason().empty()) co_return plain(client.off_reason());
    auto message = encode_ipp(request.get());
    if (!message) co_return plain("Encoding IPP request");
    request.reset();
    if (document && document->bytes) message->append(*document->bytes);
    document.reset();

    // Only a peer that stops making progress is given up, however long the whole exchange
    // takes.
    core::HttpExchange http(co_await asio::this_coro::executor, client.host(),
                            static_cast<std::uint16_t>(client.port()),
                            core::HttpBounds{.connect = client.timeouts().connect,
                                             .idle = client.timeouts().idle,
                                             .overall = overall});
    core::HttpRequest post{.method = "POST",
                           .target = client.resource(),
                           .headers = {{"Host", client.host_header()},
                                       {"User-Agent", kUserAgent},
                                       {"Content-Type", "application/ipp"}},
                           .body = std::move(*message)};
    // Once the whole request is out, a lost answer leaves the print server's doing unknown; an
    // answer that came back, even one refusing or unreadable, says what it did.
    const auto lost = [&](const core::HttpFailure& failure) {
        return Failed(ExchangeFailure{exchange_error(client, failure), failure.request_sent()});
    };
    auto status = co_await http.send(std::move(post));
    if (!status) co_return lost(status.error());
    if (*status < 200 || *status > 299)
        co_return plain(fmt::format("HTTP status {} {}", *status,
                                    core::http_reason(*status).value_or("<unknown-status>")));
    auto body = co_await http.read_body();
    if (!body) co_return lost(body.error());

    IppMessage response = decode_ipp(*body);
    if (!response) co_return plain("Malformed IPP response");
    co_return response;
}

core::Task<std::expected<models::JobId, PrintJobFailure>> submit_print_job(PrinterClient client,
                                                                           PrintDocument document,
                                                                           std::string user_name) {
    IppMessage request = new_request(IPP_OP_PRINT_JOB, client);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user_name.c_str());
    add_label_options(request.get());

    std::optional<PrintDocument> body(std::move(document));
    auto response =
        co_await exchange_telling_sent(std::move(client), std::move(request), std::move(body));
    if (!response) {
        co_return std::unexpected(PrintJobFailure{
            .cause = core::Error("Sending PrintJob request", std::move(response.error().cause)),
            .maybe_taken = response.error().request_sent});
    }
    auto job_id = first_job_id(response->get());
    if (!job_id) {
        co_return std::unexpected(PrintJobFailure{
            .cause = core::Error("Expected print job to have ID but did not find it or could "
                                 "not convert to integer")});
    }
    co_return *job_id;
}

core::Task<core::Result<void>> log_job_attributes(PrinterClient client, models::JobId job_id) {
    IppMessage request = new_request(IPP_OP_GET_JOB_ATTRIBUTES, client);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id.value);
    std::optional<PrintDocument> no_document;
    auto response =
        co_await exchange(std::move(client), std::move(request), std::move(no_document));
    if (!response)
        co_return core::fail("Request print job attributes", std::move(response.error()));
    trace_job_groups(response->get());
    co_return core::Result<void>{};
}

core::Task<core::Result<std::vector<models::TakenJob>>> query_taken_jobs(
    PrinterClient client, std::string user_name, std::chrono::steady_clock::duration limit) {
    constexpr auto kWhat = "Asking the print server for earlier jobs";
    IppMessage request = new_request(IPP_OP_GET_JOBS, client);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user_name.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-jobs", 1);
    // "all" as well: cupsd answers a finished job's time-at-creation only when something makes
    // it load the job from its spool, and leaves it out otherwise.
    static const char* const kWanted[] = {"job-id", "time-at-creation", "all"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                  nullptr, kWanted);
    std::optional<PrintDocument> no_document;
    auto response =
        co_await exchange(std::move(client), std::move(request), std::move(no_document), limit);
    if (!response) co_return core::fail(kWhat, std::move(response.error()));
    ipp_t* answer = response->get();
    const auto status = ippGetStatusCode(answer);
    if (status > IPP_STATUS_OK_CONFLICTING) {
        co_return core::fail(kWhat, core::Error(fmt::format("The print server answered {}",
                                                            ippErrorString(status))));
    }
    // One group per job, separated by nameless attributes or a change of group.
    std::vector<models::TakenJob> jobs;
    struct Seen {
        std::optional<int> id;
        std::optional<int> created;
    } seen;
    const auto finish = [&] {
        if (seen.id && seen.created) {
            jobs.push_back({.job_id = models::JobId{*seen.id},
                            .created = models::RecordTime(std::chrono::seconds(*seen.created))});
        }
        seen = {};
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(answer); attr != nullptr;
         attr = ippNextAttribute(answer)) {
        const char* name = ippGetName(attr);
        if (name == nullptr || ippGetGroupTag(attr) != IPP_TAG_JOB) {
            finish();
            continue;
        }
        const std::string_view n = name;
        if (n == "job-id" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
            if (seen.id) finish();
            seen.id = ippGetInteger(attr, 0);
        } else if (n == "time-at-creation" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
            seen.created = ippGetInteger(attr, 0);
        }
    }
    finish();
    std::ranges::sort(jobs, {}, &models::TakenJob::created);
    LOG_DEBUG(kLogTarget, "Get-Jobs for {}: {} jobs", user_name, jobs.size());
    co_return jobs;
}

core::Task<core::Result<JobStatus>> query_job_status(PrinterClient client, models::JobId job_id) {
    constexpr auto kWhat = "Following print job";
    IppMessage request = new_request(IPP_OP_GET_JOB_ATTRIBUTES, client);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id.value);
    static const char* const kWanted[] = {"job-state", "job-state-reasons"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                  nullptr, kWanted);
    std::optional<PrintDocument> no_document;
    auto response =
        co_await exchange(std::move(client), std::move(request), std::move(no_document));
    if (!response) co_return core::fail(kWhat, std::move(response.error()));
    ipp_t* answer = response->get();
    const auto status = ippGetStatusCode(answer);
    if (status == IPP_STATUS_ERROR_NOT_FOUND) co_return JobStatus{.known = false};
    if (status > IPP_STATUS_OK_CONFLICTING) {
        co_return core::fail(kWhat, core::Error(fmt::format("The print server answered {}",
                                                            ippErrorString(status))));
    }
    ipp_attribute_t* state = ippFindAttribute(answer, "job-state", IPP_TAG_ENUM);
    if (state == nullptr) co_return core::fail(kWhat, core::Error("The answer has no job-state"));
    JobStatus job{.state = ippGetInteger(state, 0)};
    if (ipp_attribute_t* reasons = ippFindAttribute(answer, "job-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < ippGetCount(reasons); ++i)
            if (const char* reason = ippGetString(reasons, i, nullptr))
                job.reasons.emplace_back(reason);
    }
    co_return job;
}

core::Task<core::Result<QueueState>> query_queue_state(PrinterClient client) {
    IppMessage request = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, client);
    static const char* const kWanted[] = {"printer-state", "printer-state-reasons",
                                          "printer-is-accepting-jobs"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                  nullptr, kWanted);
    std::optional<PrintDocument> no_document;
    auto response =
        co_await exchange(std::move(client), std::move(request), std::move(no_document));
    if (!response) co_return core::fail("Requesting printer state", std::move(response.error()));
    ipp_t* answer = response->get();
    const auto status = ippGetStatusCode(answer);
    if (status > IPP_STATUS_OK_CONFLICTING) {
        co_return core::fail(
            "Requesting printer state",
            core::Error(fmt::format("The print server answered {}", ippErrorString(status))));
    }
    ipp_attribute_t* state = ippFindAttribute(answer, "printer-state", IPP_TAG_ENUM);
    if (state == nullptr)
        co_return core::fail("Requesting printer state",
                             core::Error("The answer has no printer-state"));
    QueueState queue;
    queue.printer_state = ippGetInteger(state, 0);
    if (ipp_attribute_t* accepting =
            ippFindAttribute(answer, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))
        queue.accepting_jobs = ippGetBoolean(accepting, 0) != 0;
    if (ipp_attribute_t* reasons =
            ippFindAttribute(answer, "printer-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < ippGetCount(reasons); ++i)
            if (const char* reason = ippGetString(reasons, i, nullptr))
                queue.reasons.emplace_back(reason);
    }
    co_return queue;
}

}  // namespace pellion::tasks::barcode_printer

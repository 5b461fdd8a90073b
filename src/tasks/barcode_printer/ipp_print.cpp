#include "tasks/barcode_printer/ipp_print.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <cups/http.h>
#include <cups/ipp.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace pellion::tasks::barcode_printer {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kLogTarget = "pellion::tasks::barcode_printer";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDocumentChunk = 32 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr const char* kUserAgent = "Pellion IPP/1.1";

IppMessage new_request(ipp_op_t op, const PrinterClient& client) {
    // Built by hand: ippNewRequest would make it IPP 2.0 with the locale's language.
    IppMessage req(ippNew());
    ippSetVersion(req.get(), 1, 1);
    ippSetOperation(req.get(), op);
    ippSetRequestId(req.get(), 1);
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr,
                 "utf-8");
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language",
                 nullptr, "en");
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
    for (const auto& [name, value] : booleans) ippAddBoolean(req, IPP_TAG_JOB, name, value ? 1 : 0);
    for (const auto& [name, value] : strings) {
        // The driver expects charset-tagged values; ippAddString lower-cases those, so the
        // value is set again afterwards to keep its case ("High", "Labels").
        ipp_attribute_t* attr =
            ippAddString(req, IPP_TAG_JOB, IPP_TAG_CHARSET, name, nullptr, value);
        ippSetString(req, &attr, 0, value);
    }
}

std::optional<int> first_job_id(ipp_t* response) {
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
         attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (ippGetGroupTag(attr) != IPP_TAG_JOB || name == nullptr ||
            std::strcmp(name, "job-id") != 0)
            continue;
        if (ippGetValueTag(attr) != IPP_TAG_INTEGER || ippGetCount(attr) < 1) return std::nullopt;
        return ippGetInteger(attr, 0);
    }
    return std::nullopt;
}

std::string attribute_text(ipp_attribute_t* attr) {
    std::string text(256, '\0');
    std::size_t needed = ippAttributeString(attr, text.data(), text.size());
    if (needed >= text.size()) {
        text.resize(needed + 1);
        needed = ippAttributeString(attr, text.data(), text.size());
    }
    text.resize(needed);
    return text;
}

void trace_job_groups(ipp_t* response) {
    if (!log::for_target(kLogTarget).should_log(spdlog::level::trace)) return;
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
    if (d % seconds(1) == steady_clock::duration::zero())
        return fmt::format("{}s", duration_cast<seconds>(d).count());
    return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
}

// The wire form of `ipp`; nothing when libcups cannot encode it.
std::optional<std::string> encode(ipp_t* ipp) {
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

// The IPP message at the start of `body`; nothing when it does not parse.
IppMessage decode(const std::string& body) {
    struct Cursor {
        const std::string* data;
        std::size_t at = 0;
    } cursor{&body};
    IppMessage ipp(ippNew());
    const ipp_state_t state = ippReadIO(
        &cursor,
        [](void* src, ipp_uchar_t* buf, size_t len) -> ssize_t {
            auto* c = static_cast<Cursor*>(src);
            const std::size_t n = std::min(len, c->data->size() - c->at);
            std::memcpy(buf, c->data->data() + c->at, n);
            c->at += n;
            return static_cast<ssize_t>(n);
        },
        1, nullptr, ipp.get());
    if (state != IPP_STATE_DATA) return nullptr;
    return ipp;
}

// One POST on its own connection. Each network step gets its own deadline, so only a peer
// that stops making progress is given up, however long the whole exchange takes.
class Exchange {
  public:
    Exchange(PrinterClient client, asio::any_io_executor executor)
        : client_(std::move(client)), stream_(std::move(executor)) {}
    ~Exchange() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Task<Result<IppMessage>> run(IppMessage request, std::optional<PrintDocument> document) {
        auto message = encode(request.get());
        if (!message) co_return fail("Encoding IPP request");
        request.reset();

        auto connected = co_await connect();
        if (!connected) co_return std::unexpected(std::move(connected.error()));
        auto sent = co_await send(*message, document);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        document.reset();
        auto body = co_await receive();
        if (!body) co_return std::unexpected(std::move(body.error()));

        IppMessage response = decode(*body);
        if (!response) co_return fail("Malformed IPP response");
        co_return response;
    }

  private:
    using Serializer = http::request_serializer<http::buffer_body>;

    Task<Result<void>> connect() {
        const std::string port = std::to_string(client_.port());
        const std::string where = fmt::format("Connecting to {}:{}", client_.host(), port);
        tcp::resolver::results_type endpoints;
        beast::error_code ec;
        const auto address = asio::ip::make_address(client_.host(), ec);
        if (!ec) {
            const tcp::endpoint endpoint(address, static_cast<unsigned short>(client_.port()));
            endpoints = tcp::resolver::results_type::create(endpoint, client_.host(), port);
        } else {
            tcp::resolver resolver(stream_.get_executor());
            auto [resolve_ec, found] =
                co_await resolver.async_resolve(client_.host(), port, kUseTuple);
            if (resolve_ec) co_return fail(fmt::format("{}: {}", where, resolve_ec.message()));
            endpoints = std::move(found);
        }
        stream_.expires_after(client_.timeouts().connect);
        auto [connect_ec, endpoint] = co_await stream_.async_connect(endpoints, kUseTuple);
        if (connect_ec == beast::error::timeout)
            co_return fail(fmt::format("{}: Not connected within {}", where,
                                       duration_text(client_.timeouts().connect)));
        if (connect_ec) co_return fail(fmt::format("{}: {}", where, connect_ec.message()));
        co_return Result<void>{};
    }

    // The header, the encoded message, then the document in chunks as the peer takes it.
    Task<Result<void>> send(const std::string& message, std::optional<PrintDocument>& document) {
        const std::uint64_t document_size = document ? document->size() : 0;
        http::request<http::buffer_body> request{http::verb::post, client_.resource(), 11};
        request.set(http::field::host, client_.host_header());
        request.set(http::field::user_agent, kUserAgent);
        request.set(http::field::content_type, "application/ipp");
        request.content_length(message.size() + document_size);
        request.body().data = const_cast<char*>(message.data());
        request.body().size = message.size();
        request.body().more = document_size > 0;
        Serializer serializer{request};
        if (auto written = co_await write_out(serializer); !written) co_return written;

        std::uint64_t sent = 0;
        while (sent < document_size) {
            const auto len = std::min<std::uint64_t>(kDocumentChunk, document_size - sent);
            // The serializer only reads the bytes; the document itself is never changed.
            request.body().data = const_cast<char*>(document->bytes->data() + sent);
            request.body().size = static_cast<std::size_t>(len);
            sent += len;
            request.body().more = sent < document_size;
            if (auto written = co_await write_out(serializer); !written) co_return written;
        }
        co_return Result<void>{};
    }

    // Writes until the serializer wants the next piece of the body or is done.
    Task<Result<void>> write_out(Serializer& serializer) {
        for (;;) {
            stream_.expires_after(client_.timeouts().idle);
            auto [ec, written] = co_await http::async_write_some(stream_, serializer, kUseTuple);
            if (ec == http::error::need_buffer) co_return Result<void>{};
            if (ec == beast::error::timeout)
                co_return fail(fmt::format("Sending HTTP request: Nothing sent for {}",
                                           duration_text(client_.timeouts().idle)));
            if (ec) co_return fail(fmt::format("Sending HTTP request: {}", ec.message()));
            if (serializer.is_done()) co_return Result<void>{};
        }
    }

    // The final response's body. Bytes are fed to the parser as they arrive, so a server
    // that trickles even its header is still making progress.
    Task<Result<std::string>> receive() {
        std::optional<http::response_parser<http::string_body>> parser(std::in_place);
        beast::flat_buffer buffer;
        for (;;) {
            if (buffer.size() > 0) {
                beast::error_code ec;
                const std::size_t used = parser->put(buffer.data(), ec);
                buffer.consume(used);
                if (ec && ec != http::error::need_more) co_return reading_failed(ec);
                if (parser->is_header_done()) {
                    const unsigned code = parser->get().result_int();
                    // An interim 1xx answer comes before the real one.
                    if (code >= 100 && code < 200 && code != 101) {
                        parser.emplace();
                        continue;
                    }
                    if (code < 200 || code > 299) {
                        const auto reason = http::obsolete_reason(http::int_to_status(code));
                        co_return fail(fmt::format("HTTP status {} {}", code,
                                                   std::string_view(reason.data(), reason.size())));
                    }
                }
                if (parser->is_done()) co_return std::move(parser->get().body());
                if (!ec && used > 0) continue;
            }
            stream_.expires_after(client_.timeouts().idle);
            auto [ec, received] =
                co_await stream_.async_read_some(buffer.prepare(kReadChunk), kUseTuple);
            buffer.commit(received);
            if (ec == asio::error::eof) {
                // A body that ends with the connection is complete now.
                beast::error_code end;
                parser->put_eof(end);
                if (end) co_return reading_failed(end);
                co_return std::move(parser->get().body());
            }
            if (ec) co_return reading_failed(ec);
        }
    }

    std::unexpected<Error> reading_failed(const beast::error_code& ec) const {
        if (ec == beast::error::timeout)
            return fail(fmt::format("Reading HTTP response: Nothing received for {}",
                                    duration_text(client_.timeouts().idle)));
        if (ec == http::error::partial_message)
            return fail("Reading HTTP response: Connection closed by the server");
        return fail(fmt::format("Reading HTTP response: {}", ec.message()));
    }

    PrinterClient client_;
    beast::tcp_stream stream_;
};

Task<Result<IppMessage>> exchange_here(PrinterClient client, IppMessage request,
                                       std::optional<PrintDocument> document) {
    Exchange exchange(std::move(client), co_await asio::this_coro::executor);
    co_return co_await exchange.run(std::move(request), std::move(document));
}

}  // namespace

Result<PrinterClient> PrinterClient::from_uri(const std::string& uri, IppTimeouts timeouts) {
    std::array<char, 32> scheme{};
    std::array<char, 256> userpass{};
    std::array<char, 256> host{};
    std::array<char, 1024> resource{};
    int port = 0;
    const http_uri_status_t status = httpSeparateURI(
        HTTP_URI_CODING_ALL, uri.c_str(), scheme.data(), scheme.size(), userpass.data(),
        userpass.size(), host.data(), host.size(), &port, resource.data(), resource.size());
    if (status != HTTP_URI_STATUS_OK) return fail(httpURIStatusString(status));
    const std::string_view scheme_name = scheme.data();
    if (scheme_name != "http" && scheme_name != "ipp")
        return fail(fmt::format("Unsupported URI scheme `{}`", scheme_name));
    if (host[0] == '\0') return fail(httpURIStatusString(HTTP_URI_STATUS_BAD_HOSTNAME));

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
        return fail("The print server timeouts must be positive");
    client.timeouts_ = timeouts;
    return client;
}

std::optional<std::string> user_name_from_database() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int err = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        return std::string(found->pw_name);
    }
}

std::string requesting_user_name(const UserNameSource& source) {
    auto name = source ? source() : std::nullopt;
    if (!name || !is_valid_utf8(*name)) return "unknown";
    return *name;
}

Task<Result<IppMessage>> exchange(PrinterClient client, IppMessage request,
                                  std::optional<PrintDocument> document) {
    // On a strand of its own: the stream and its deadline timer are never touched from two
    // worker threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto on_strand = exchange_here(std::move(client), std::move(request), std::move(document));
    co_return co_await asio::co_spawn(strand, std::move(on_strand), asio::use_awaitable);
}

Task<Result<int>> submit_print_job(PrinterClient client, PrintDocument document,
                                   std::string user_name) {
    IppMessage request = new_request(IPP_OP_PRINT_JOB, client);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user_name.c_str());
    add_label_options(request.get());

    std::optional<PrintDocument> body(std::move(document));
    auto response = co_await exchange(std::move(client), std::move(request), std::move(body));
    if (!response) co_return fail("Sending PrintJob request", std::move(response.error()));
    auto job_id = first_job_id(response->get());
    if (!job_id)
        co_return fail(
            "Expected print job to have ID but did not find it or could not convert to integer");
    co_return *job_id;
}

Task<Result<void>> log_job_attributes(PrinterClient client, int job_id) {
    IppMessage request = new_request(IPP_OP_GET_JOB_ATTRIBUTES, client);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    std::optional<PrintDocument> no_document;
    auto response =
        co_await exchange(std::move(client), std::move(request), std::move(no_document));
    if (!response) co_return fail("Request print job attributes", std::move(response.error()));
    trace_job_groups(response->get());
    co_return Result<void>{};
}

Task<Result<QueueState>> query_queue_state(PrinterClient client) {
    IppMessage request = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, client);
    static const char* const kWanted[] = {"printer-state", "printer-state-reasons",
                                          "printer-is-accepting-jobs"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                  nullptr, kWanted);
    std::optional<PrintDocument> no_document;
    auto response =
        co_await exchange(std::move(client), std::move(request), std::move(no_document));
    if (!response) co_return fail("Requesting printer state", std::move(response.error()));
    ipp_t* answer = response->get();
    const auto status = ippGetStatusCode(answer);
    if (status > IPP_STATUS_OK_CONFLICTING) {
        co_return fail("Requesting printer state",
                       Error(fmt::format("The print server answered {}", ippErrorString(status))));
    }
    ipp_attribute_t* state = ippFindAttribute(answer, "printer-state", IPP_TAG_ENUM);
    if (state == nullptr)
        co_return fail("Requesting printer state", Error("The answer has no printer-state"));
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

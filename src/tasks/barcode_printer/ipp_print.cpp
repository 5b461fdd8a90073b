#include "tasks/barcode_printer/ipp_print.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <cups/cups.h>
#include <cups/http.h>
#include <cups/ipp.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace pellion::tasks::barcode_printer {
namespace {

constexpr auto kLogTarget = "pellion::tasks::barcode_printer";
constexpr int kConnectTimeoutMs = 10'000;
constexpr std::size_t kDocumentChunk = 32 * 1024;

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// libcups writes with plain send(); a server that hangs up mid-request must give EPIPE on
// this thread rather than a process-wide SIGPIPE.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                const timespec zero{};
                while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t old_;
    bool was_pending_ = false;
};

// An established exchange waits as long as the server takes.
int keep_waiting(http_t*, void*) {
    return 1;
}

std::string http_error_text(http_t* http) {
    const int err = httpError(http);
    return err != 0 ? std::strerror(err) : "Connection closed by the server";
}

Ipp new_request(ipp_op_t op, const PrinterClient& client) {
    // Built by hand: ippNewRequest would make it IPP 2.0 with the locale's language.
    Ipp req(ippNew());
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

// POSTs `request` followed by `document` (if any) on a new connection and returns the
// parsed answer. The error is the client's own message, without context.
Result<Ipp> exchange(const PrinterClient& client, ipp_t* request, const PrintDocument* document) {
    SigpipeBlock no_sigpipe;
    Http http(httpConnect2(client.host().c_str(), client.port(), nullptr, AF_UNSPEC,
                           HTTP_ENCRYPTION_NEVER, 1, kConnectTimeoutMs, nullptr));
    if (!http)
        return fail(fmt::format("Connecting to {}:{}: {}", client.host(), client.port(),
                                cupsLastErrorString()));
    httpSetTimeout(http.get(), 0.0, keep_waiting, nullptr);

    const std::uint64_t document_size = document != nullptr ? document->size : 0;
    httpClearFields(http.get());
    httpSetField(http.get(), HTTP_FIELD_CONTENT_TYPE, "application/ipp");
    httpSetLength(http.get(), ippLength(request) + document_size);
    if (httpPost(http.get(), client.resource().c_str()) != 0)
        return fail(fmt::format("Sending HTTP request: {}", http_error_text(http.get())));

    ippSetState(request, IPP_STATE_IDLE);
    for (;;) {
        const ipp_state_t state = ippWrite(http.get(), request);
        if (state == IPP_STATE_DATA) break;
        if (state == IPP_STATE_ERROR)
            return fail(fmt::format("Writing IPP request: {}", http_error_text(http.get())));
    }

    if (document != nullptr) {
        std::vector<char> chunk(kDocumentChunk);
        std::uint64_t sent = 0;
        while (sent < document_size) {
            const ssize_t n = ::read(document->fd.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(fmt::format("Reading document: {}", std::strerror(errno)));
            // The length is already announced; a file that shrank cannot be sent.
            if (n == 0) return fail("Reading document: file shorter than when it was opened");
            const auto len =
                std::min<std::uint64_t>(static_cast<std::uint64_t>(n), document_size - sent);
            if (httpWrite2(http.get(), chunk.data(), len) < 0)
                return fail(fmt::format("Writing document: {}", http_error_text(http.get())));
            sent += len;
        }
    }
    if (httpFlushWrite(http.get()) < 0)
        return fail(fmt::format("Writing request: {}", http_error_text(http.get())));

    http_status_t status;
    do {
        status = httpUpdate(http.get());
    } while (status == HTTP_STATUS_CONTINUE);
    if (status == HTTP_STATUS_ERROR)
        return fail(fmt::format("Reading HTTP response: {}", http_error_text(http.get())));
    if (status < 200 || status > 299)
        return fail(fmt::format("HTTP status {} {}", static_cast<int>(status), httpStatus(status)));

    Ipp response(ippNew());
    for (;;) {
        const ipp_state_t state = ippRead(http.get(), response.get());
        if (state == IPP_STATE_DATA) break;
        if (state == IPP_STATE_ERROR) return fail("Malformed IPP response");
    }
    return response;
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

}  // namespace

Result<PrinterClient> PrinterClient::from_uri(const std::string& uri) {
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

Result<PrintDocument> open_print_document(const std::filesystem::path& path) {
    PrintDocument doc;
    doc.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!doc.fd) return fail("Opening file for print job", Error::from_errno(errno));
    struct stat st {};
    if (::fstat(doc.fd.get(), &st) != 0)
        return fail("Opening file for print job", Error::from_errno(errno));
    doc.size = static_cast<std::uint64_t>(st.st_size);
    return doc;
}

Result<int> submit_print_job(const PrinterClient& client, PrintDocument document,
                             const std::string& user_name) {
    Ipp request = new_request(IPP_OP_PRINT_JOB, client);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user_name.c_str());
    add_label_options(request.get());

    auto response = exchange(client, request.get(), &document);
    if (!response) return fail("Sending PrintJob request", response.error());
    auto job_id = first_job_id(response->get());
    if (!job_id)
        return fail(
            "Expected print job to have ID but did not find it or could not convert to integer");
    return *job_id;
}

Result<void> log_job_attributes(const PrinterClient& client, int job_id) {
    Ipp request = new_request(IPP_OP_GET_JOB_ATTRIBUTES, client);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    auto response = exchange(client, request.get(), nullptr);
    if (!response) return fail("Request print job attributes", response.error());
    trace_job_groups(response->get());
    return {};
}

}  // namespace pellion::tasks::barcode_printer

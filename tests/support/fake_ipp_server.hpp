#pragma once

// A loopback print server that records every IPP request and answers as the test says.
// Requests are parsed by the station's own IPP reader; what follows the attributes is the
// document.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cups/ipp.h>

#include "support/loopback_server.hpp"
#include "tasks/barcode_printer/ipp_print.hpp"

namespace pellion::testing {

struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::shared_ptr<ipp_t>;

// One request as the server saw it.
struct ReceivedIpp {
    std::string path;
    std::string content_type;
    bool has_expect = false;
    IppPtr ipp;            // null when the body did not parse
    std::string document;  // bytes after the attributes
};

// What to send back: an HTTP status and a body, usually an encoded IPP response.
struct IppReply {
    int http_status = 200;
    std::string body;
};

// Encodes `ipp` the way it goes on the wire, as the station's client does.
inline std::string encode_ipp(ipp_t* ipp) {
    return tasks::barcode_printer::encode_ipp(ipp).value_or(std::string());
}

// An IPP 1.1 response with the usual operation attributes; add the rest with the ipp calls.
inline IppPtr new_ipp_response(ipp_status_t status, int request_id) {
    IppPtr r(ippNew(), IppDeleter{});
    ippSetVersion(r.get(), 1, 1);
    ippSetStatusCode(r.get(), status);
    ippSetRequestId(r.get(), request_id);
    ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr,
                 "utf-8");
    ippAddString(r.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language",
                 nullptr, "en");
    return r;
}

// The IPP message at the start of `body`, read as the station's client reads an answer, or
// null when it does not parse; the bytes after it go to `document`.
inline IppPtr parse_ipp(const std::string& body, std::string& document) {
    std::size_t consumed = 0;
    IppPtr ipp = tasks::barcode_printer::decode_ipp(body, &consumed);
    if (ipp) document = body.substr(consumed);
    return ipp;
}

// Whether `req` is the station's question about a job's progress (Get-Job-Attributes asking
// for job-state), as opposed to the read-back of its attributes after the Print-Job.
inline bool is_job_follow(const ReceivedIpp& req) {
    return req.ipp && ippGetOperation(req.ipp.get()) == IPP_OP_GET_JOB_ATTRIBUTES &&
           ippFindAttribute(req.ipp.get(), "requested-attributes", IPP_TAG_KEYWORD) != nullptr;
}

class FakeIppServer {
  public:
    using Handler = std::function<IppReply(const ReceivedIpp&)>;

    // Answers Print-Job with job 7, Get-Job-Attributes with a few job attributes, and the
    // question about a job's progress with "completed": the printer prints at once.
    static IppReply accept_all(const ReceivedIpp& req) {
        auto r = new_ipp_response(IPP_STATUS_OK, ippGetRequestId(req.ipp.get()));
        ippAddInteger(r.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 7);
        ippAddInteger(r.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "job-state",
                      is_job_follow(req) ? IPP_JSTATE_COMPLETED : IPP_JSTATE_PENDING);
        if (ippGetOperation(req.ipp.get()) == IPP_OP_GET_JOB_ATTRIBUTES)
            ippAddString(r.get(), IPP_TAG_JOB, IPP_TAG_CHARSET, "PageSize", nullptr, "23x23mm");
        // An idle queue that takes jobs, for the station's watch on it.
        if (ippGetOperation(req.ipp.get()) == IPP_OP_GET_PRINTER_ATTRIBUTES) {
            ippAddInteger(r.get(), IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
            ippAddBoolean(r.get(), IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
        }
        return {200, encode_ipp(r.get())};
    }

    explicit FakeIppServer(Handler handler = accept_all) : handler_(std::move(handler)) {
        server_.routes().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            ReceivedIpp got;
            got.path = req.path;
            got.content_type = req.get_header_value("Content-Type");
            got.has_expect = req.has_header("Expect");
            got.ipp = parse_ipp(req.body, got.document);
            IppReply reply = got.ipp ? handler_(got) : IppReply{400, ""};
            {
                std::lock_guard lock(mutex_);
                if (is_job_follow(got)) {
                    ++follows_;
                } else if (got.ipp) {
                    ++operations_[ippGetOperation(got.ipp.get())];
                }
                if (keep_) received_.push_back(std::move(got));
            }
            res.status = reply.http_status;
            res.set_content(reply.body, "application/ipp");
        });
        server_.start();
    }
    FakeIppServer(const FakeIppServer&) = delete;
    FakeIppServer& operator=(const FakeIppServer&) = delete;

    int port() const { return server_.port(); }
    std::string printer_uri() const { return server_.base_url() + "/printers/QL-800"; }
    std::vector<ReceivedIpp> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // How many requests of this operation arrived, kept or not; the questions about a job's
    // progress are counted apart.
    int count(ipp_op_t operation) {
        std::lock_guard lock(mutex_);
        return operations_[operation];
    }
    int follows() {
        std::lock_guard lock(mutex_);
        return follows_;
    }
    // Whether requests are kept for `received`; long runs only count them.
    void keep_requests(bool keep) {
        std::lock_guard lock(mutex_);
        keep_ = keep;
    }

  private:
    Handler handler_;
    std::mutex mutex_;
    std::vector<ReceivedIpp> received_;
    std::map<ipp_op_t, int> operations_;
    int follows_ = 0;
    bool keep_ = true;
    // Last, so that it stops serving before the state its handler uses goes away.
    LoopbackServer server_;
};

// A print server that answers `op` with HTTP 500 and takes everything else (the questions
// about a job's progress included).
inline FakeIppServer::Handler fail_on(ipp_op_t op) {
    return [op](const ReceivedIpp& r) {
        return ippGetOperation(r.ipp.get()) == op && !is_job_follow(r)
                   ? IppReply{500, ""}
                   : FakeIppServer::accept_all(r);
    };
}

// A print server that refuses the first print job with HTTP 500, after `delay` (a stalled
// printer), and takes everything else.
inline FakeIppServer::Handler refuse_first_job_after(std::chrono::milliseconds delay) {
    auto jobs = std::make_shared<std::atomic<int>>(0);
    return [delay, jobs](const ReceivedIpp& r) {
        if (ippGetOperation(r.ipp.get()) == IPP_OP_PRINT_JOB && (*jobs)++ == 0) {
            std::this_thread::sleep_for(delay);
            return IppReply{500, ""};
        }
        return FakeIppServer::accept_all(r);
    };
}

}  // namespace pellion::testing

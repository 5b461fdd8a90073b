#pragma once

// One IPP print job for a label document: Print-Job with the label options, then one
// Get-Job-Attributes read back for the trace log. libcups encodes and decodes the IPP
// messages; the HTTP exchange runs on the caller's executor and never blocks a thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cups/ipp.h>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/station_record.hpp"

namespace pellion::tasks::barcode_printer {

// How long an exchange with the print server may wait.
struct IppTimeouts {
    // For the connection to be made.
    std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
    // Once connected, for any progress: a slow server that keeps sending is never cut off,
    // one that sends or takes nothing for this long is given up.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
};

// The printer queue's address, parsed once. Each exchange opens a connection of its own.
class PrinterClient {
  public:
    // Accepts http (and ipp, which is http on the wire) URIs with a host and a path.
    static core::Result<PrinterClient> from_uri(const std::string& uri, IppTimeouts timeouts = {});
    // A client that is off (its setting does not parse): every exchange fails at once with
    // `reason`, without a connection.
    static PrinterClient off(std::string reason);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& resource() const { return resource_; }
    // The same address with the ipp scheme, as `printer-uri` carries it.
    const std::string& printer_uri() const { return printer_uri_; }
    // The value of the Host header: cupsd refuses requests without a valid one.
    const std::string& host_header() const { return host_header_; }
    const IppTimeouts& timeouts() const { return timeouts_; }
    // Empty unless the client is off.
    const std::string& off_reason() const { return off_; }

  private:
    std::string host_;
    int port_ = 0;
    std::string resource_;
    std::string printer_uri_;
    std::string host_header_;
    IppTimeouts timeouts_;
    std::string off_;
};

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDelete>;

// The wire form of `ipp`; nothing when libcups cannot encode it.
std::optional<std::string> encode_ipp(ipp_t* ipp);

// The IPP message at the start of `bytes`, or null when it does not parse. `consumed`, when
// given, gets its length: the bytes after it are a document.
IppMessage decode_ipp(std::string_view bytes, std::size_t* consumed = nullptr);

// Where the requesting user's name comes from; nothing means the lookup failed.
using UserNameSource = std::function<std::optional<std::string>()>;

// Login name of the effective user from the user database.
std::optional<std::string> user_name_from_database();

// The name sent as requesting-user-name: "unknown" when the lookup fails or the name is not
// valid UTF-8.
std::string requesting_user_name(const UserNameSource& source);

// A label document for a job: the PDF bytes as made, shared by the copies of one request.
struct PrintDocument {
    std::shared_ptr<const std::string> bytes;
    std::uint64_t size() const { return bytes ? bytes->size() : 0; }
};

// A failed exchange with the print server, and whether the whole request had gone out when it
// failed (the connection closed or reset, or the no-progress bound ran out while waiting for
// the answer): the print server may then have acted on it.
struct ExchangeFailure {
    core::Error cause;
    bool request_sent = false;
};

// As exchange() below, telling a failure after the whole request went out from one before.
core::Task<std::expected<IppMessage, ExchangeFailure>> exchange_telling_sent(
    PrinterClient client, IppMessage request, std::optional<PrintDocument> document,
    std::optional<std::chrono::steady_clock::duration> overall = std::nullopt);

// POSTs `request`, followed by the bytes of `document` when there is one, on a new connection
// and returns the parsed answer. Fails with the client's own message, without context, on a
// connection or transfer failure, a timeout, an HTTP status outside 2xx or a body that is not
// IPP. Dropping the coroutine closes the connection and the document.
// `overall` bounds the whole exchange on top of the client's own bounds.
core::Task<core::Result<IppMessage>> exchange(
    PrinterClient client, IppMessage request, std::optional<PrintDocument> document,
    std::optional<std::chrono::steady_clock::duration> overall = std::nullopt);

// A Print-Job that got no job id. `maybe_taken`: its answer was lost after the whole request
// went out, so the print server may have made the job all the same (Get-Jobs tells).
struct PrintJobFailure {
    core::Error cause;
    bool maybe_taken = false;
};

// Print-Job for `document`; returns the job id. Fails with "Sending PrintJob request" over the
// client's error, or when the answer carries no integer job-id with "Expected print job to
// have ID but did not find it or could not convert to integer".
core::Task<std::expected<models::JobId, PrintJobFailure>> submit_print_job(PrinterClient client,
                                                                           PrintDocument document,
                                                                           std::string user_name);

// Get-Job-Attributes for `job_id`; writes the job attributes to the trace log. Fails with
// "Request print job attributes" over the client's error.
core::Task<core::Result<void>> log_job_attributes(PrinterClient client, models::JobId job_id);

// A job's state as the print server reports it (IPP_JSTATE_PENDING … IPP_JSTATE_COMPLETED),
// or that it no longer knows the job.
struct JobStatus {
    bool known = true;
    int state = IPP_JSTATE_PENDING;
    std::vector<std::string> reasons{};  // job-state-reasons keywords
    bool operator==(const JobStatus&) const = default;
};

// Get-Job-Attributes for `job_id` with requested-attributes job-state and job-state-reasons.
// A job the print server does not know (client-error-not-found) is not a failure: `known` is
// false. Fails with "Following print job" over the client's error or another refusal.
core::Task<core::Result<JobStatus>> query_job_status(PrinterClient client, models::JobId job_id);

// How long the question about earlier jobs may take at start before the owed labels are
// offered without its answer.
inline constexpr std::chrono::seconds kTakenJobsLimit{5};

// Get-Jobs (`which-jobs` all, `my-jobs`, `requesting-user-name`) for the jobs the print server
// holds for `user_name` on the queue, with their `time-at-creation`, oldest first. Fails with
// "Asking the print server for earlier jobs" over the client's error or a refusal.
core::Task<core::Result<std::vector<models::TakenJob>>> query_taken_jobs(
    PrinterClient client, std::string user_name,
    std::chrono::steady_clock::duration limit = kTakenJobsLimit);

// The queue's state as the print server reports it.
struct QueueState {
    int printer_state = 3;  // 3 idle, 4 processing, 5 stopped
    bool accepting_jobs = true;
    std::vector<std::string> reasons;  // printer-state-reasons keywords
    bool operator==(const QueueState&) const = default;
};

// Get-Printer-Attributes for printer-state, printer-state-reasons and
// printer-is-accepting-jobs. Fails with "Requesting printer state" over the client's error, or
// when the answer is not a success or lacks printer-state.
core::Task<core::Result<QueueState>> query_queue_state(PrinterClient client);

}  // namespace pellion::tasks::barcode_printer

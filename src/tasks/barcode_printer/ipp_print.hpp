#pragma once

// One IPP print job for a label file: Print-Job with the label options, then one
// Get-Job-Attributes read back for the trace log. Every call here blocks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace pellion::tasks::barcode_printer {

// The printer queue's address, parsed once. Each exchange opens a connection of its own.
class PrinterClient {
  public:
    // Accepts http (and ipp, which is http on the wire) URIs with a host and a path.
    static Result<PrinterClient> from_uri(const std::string& uri);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& resource() const { return resource_; }
    // The same address with the ipp scheme, as `printer-uri` carries it.
    const std::string& printer_uri() const { return printer_uri_; }

  private:
    std::string host_;
    int port_ = 0;
    std::string resource_;
    std::string printer_uri_;
};

// Where the requesting user's name comes from; nothing means the lookup failed.
using UserNameSource = std::function<std::optional<std::string>()>;

// Login name of the effective user from the user database.
std::optional<std::string> user_name_from_database();

// The name sent as requesting-user-name: "unknown" when the lookup fails or the name is not
// valid UTF-8.
std::string requesting_user_name(const UserNameSource& source);

// A label file opened for a job, with the size it will be sent with.
struct PrintDocument {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Fails with "Opening file for print job" over the system error.
Result<PrintDocument> open_print_document(const std::filesystem::path& path);

// Print-Job for `document` on a fresh connection; returns the job id. Fails with
// "Sending PrintJob request" over the client's error, or when the answer carries no integer
// job-id with "Expected print job to have ID but did not find it or could not convert to
// integer".
Result<int> submit_print_job(const PrinterClient& client, PrintDocument document,
                             const std::string& user_name);

// Get-Job-Attributes for `job_id` on a fresh connection; writes the job attributes to the
// trace log. Fails with "Request print job attributes" over the client's error.
Result<void> log_job_attributes(const PrinterClient& client, int job_id);

}  // namespace pellion::tasks::barcode_printer

#pragma once

// The label printer task: takes print requests from the printer channel, makes the label PDF
// and submits it from memory to the print server once per copy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channels.hpp"
#include "core/error.hpp"
#include "core/log_rate_limit.hpp"
#include "core/runtime.hpp"
#include "models/station_health.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"
#include "station/health_cell.hpp"
#include "station/recorder.hpp"
#include "tasks/barcode_printer/ipp_print.hpp"
#include "tasks/barcode_printer/job_watch.hpp"
#include "tasks/barcode_printer/label.hpp"

namespace pellion::tasks::barcode_printer {

// A label file that cannot be written is reported once, then at most once per interval.
inline constexpr auto kLabelFileWarningInterval = std::chrono::minutes(10);
// A print server that does not answer the question about a copy whose answer was lost is
// logged at most this often.
inline constexpr auto kCopyCheckWarningInterval = std::chrono::minutes(5);
// How many of its latest jobs the printer keeps in mind for that question.
inline constexpr std::size_t kKnownJobs = 64;

// How the printer asks the print server about a copy whose Print-Job answer was lost.
struct CopyCheckBounds {
    // Each Get-Jobs exchange, as a whole.
    std::chrono::steady_clock::duration exchange = kTakenJobsLimit;
    // The wait before asking again, doubled each time up to `longest_wait`.
    std::chrono::steady_clock::duration first_wait = std::chrono::seconds(1);
    std::chrono::steady_clock::duration longest_wait = std::chrono::seconds(30);
};

// The task's outside dependencies, with the station's own as defaults.
struct BarcodePrinterConfig {
    // Directory of the label file, looked up for every request. The file is written for
    // anything that reads it; what is printed is the document in memory.
    std::function<std::filesystem::path()> temp_dir = default_temp_dir;
    // The requesting user's name for print jobs.
    UserNameSource user_name = user_name_from_database;
    // Creation time written into the label.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    // Told of every accepted job and failed request; may be empty.
    station::SharedStationHealth health = nullptr;
    // Told of every copy's outcome, under its request's key; may be empty.
    station::SharedStationRecorder recorder = nullptr;
    // Follows each accepted job to its end at the printer and tells the window then; without
    // it a request counts as printed once the print server accepted every copy.
    std::shared_ptr<JobWatch> jobs = nullptr;
    CopyCheckBounds copy_check{};
};

// Print work that was asked for and not done.
struct UnprintedWork {
    std::uint64_t requests = 0;
    std::uint64_t copies = 0;
    UnprintedWork& operator+=(const UnprintedWork& o) {
        requests += o.requests;
        copies += o.copies;
        return *this;
    }
    bool operator==(const UnprintedWork&) const = default;
};

class BarcodePrinter {
  public:
    // `blocking_pool` runs the file opens; it must outlive every call.
    BarcodePrinter(PrinterClient ipp_client, core::QueueReceiver<models::PrintRequest> print_rx,
                   asio::thread_pool& blocking_pool, BarcodePrinterConfig config = {});

    // The receive loop: polls the printer channel every 100 ms and handles each request
    // completely before the next. Returns only with an error.
    core::Task<core::Result<void>> wait_for_barcode();

    // One print job for the label document `document` (the PDF bytes), copy `copy` (1-based)
    // of the request in hand. A copy whose answer was lost is only failed once the print
    // server says it made no job for it; until the print server answers that question, the
    // call waits.
    core::Task<core::Result<void>> print(std::shared_ptr<const std::string> document,
                                         std::uint32_t copy = 1);

    // What is left of the request being handled (the copies the print server has not
    // accepted yet) and the requests still waiting in the channel, which are taken out.
    // For the record at shutdown, once the task no longer runs.
    UnprintedWork take_unprinted();

  private:
    core::Task<core::Result<void>> handle(models::PrintRequest request);
    core::Task<core::Result<void>> print_copies(const models::PrintRequest& request);
    // Leaves the label as a file for anything that reads it; a WARN, never a failed label,
    // when that cannot be done safely.
    void keep_label_file(std::string_view document);
    void record_copy(std::chrono::steady_clock::time_point started, std::uint32_t copy,
                     std::optional<models::JobId> job_id, const core::Error* error,
                     bool maybe_taken);
    // Asks the print server (Get-Jobs) for the job it made for copy `copy`, sent at `sent`,
    // until it answers; records the answer. The job, or nothing when it made none.
    core::Task<std::optional<models::JobId>> check_copy(std::uint32_t copy,
                                                        std::chrono::system_clock::time_point sent,
                                                        std::string user_name);

    PrinterClient ipp_client_;
    core::QueueReceiver<models::PrintRequest> print_rx_;
    asio::thread_pool* pool_;
    BarcodePrinterConfig config_;
    // Copies of the request in hand that the print server has not accepted yet.
    std::atomic<std::uint32_t> copies_left_{0};
    core::log::RateLimit label_file_warnings_{kLabelFileWarningInterval};
    bool leftovers_removed_ = false;
    // The request in hand, for the copies' records.
    models::LabelKey request_id_{};
    std::string request_text_;
    // The jobs its copies got so far.
    std::vector<models::JobId> request_jobs_;
    // The latest jobs this printer got: a lost answer's job is none of them. Older ones were
    // made before any copy still to be checked was sent, which the creation time rules out.
    std::deque<models::JobId> known_jobs_;
    core::log::RateLimit check_warnings_{kCopyCheckWarningInterval};
};

}  // namespace pellion::tasks::barcode_printer

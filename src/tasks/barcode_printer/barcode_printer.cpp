#include "tasks/barcode_printer/barcode_printer.hpp"

#include <algorithm>
#include <variant>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "station/health_cell.hpp"

namespace pellion::tasks::barcode_printer {
namespace {

constexpr auto kLogTarget = "pellion::tasks::barcode_printer";

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
// Gives the print server time to take the job in before its attributes are read back.
constexpr auto kJobSettleDelay = 500ms;

}  // namespace

BarcodePrinter::BarcodePrinter(PrinterClient ipp_client,
                               core::QueueReceiver<models::PrintRequest> print_rx,
                               asio::thread_pool& blocking_pool, BarcodePrinterConfig config)
    : ipp_client_(std::move(ipp_client)),
      print_rx_(std::move(print_rx)),
      pool_(&blocking_pool),
      config_(std::move(config)) {}

core::Task<core::Result<void>> BarcodePrinter::wait_for_barcode() {
    // A label file of ours that a crash left half-written under its temporary name goes.
    if (!leftovers_removed_) {
        core::remove_leftover_temporaries(config_.temp_dir() / kLabelFileName);
        leftovers_removed_ = true;
    }
    for (;;) {
        auto received = print_rx_.try_receive();
        if (auto* error = std::get_if<core::TryReceiveError>(&received)) {
            if (*error == core::TryReceiveError::Disconnected)
                co_return core::fail("Barcode printer channel disconnected");
            co_await core::sleep_for(kPollInterval);
            continue;
        }
        models::PrintRequest request = std::get<models::PrintRequest>(std::move(received));
        auto result = co_await handle(std::move(request));
        if (!result) co_return result;
    }
}

core::Task<core::Result<void>> BarcodePrinter::handle(models::PrintRequest request) {
    LOG_INFO(kLogTarget, "Barcode data received {}. Generating PDF and sending to printer now...",
             request.text);
    request_id_ = request.id;
    request_text_ = request.text;
    request_jobs_.clear();
    copies_left_ = request.copies;
    auto result = co_await print_copies(request);
    // A failed request is dropped, and its copies with it.
    copies_left_ = 0;
    if (config_.health && !result) config_.health->print_failed(result.error());
    // The watch follows the jobs to their end at the printer.
    if (config_.jobs) config_.jobs->follow(request, std::move(request_jobs_), !result);
    request_jobs_.clear();
    co_return result;
}

core::Task<core::Result<void>> BarcodePrinter::print_copies(const models::PrintRequest& request) {
    auto label = make_label(request.text, config_.now());
    if (!label) co_return core::fail("Generating label", std::move(label.error()));
    auto document = std::make_shared<const std::string>(std::move(*label));
    keep_label_file(*document);

    for (std::uint32_t copy = 1; copy <= request.copies; ++copy) {
        if (auto printed = co_await print(document, copy); !printed)
            co_return core::fail("Printing barcode", std::move(printed.error()));
    }
    co_return core::Result<void>{};
}

void BarcodePrinter::keep_label_file(std::string_view document) {
    const std::filesystem::path path = config_.temp_dir() / kLabelFileName;
    auto written = write_label_file(path, document);
    if (written) return;
    if (auto held_back = label_file_warnings_.admit(std::chrono::steady_clock::now())) {
        LOG_WARN(kLogTarget, "Label file {} not written (the label is printed all the same): {}{}",
                 path.string(), written.error().one_line(),
                 *held_back > 0 ? fmt::format(" ({} more since the last warning)", *held_back)
                                : std::string());
    }
}

void BarcodePrinter::record_copy(std::chrono::steady_clock::time_point started, std::uint32_t copy,
                                 std::optional<models::JobId> job_id, const core::Error* error,
                                 bool maybe_taken) {
    if (!config_.recorder) return;
    config_.recorder->copy_finished({.time = std::chrono::system_clock::now(),
                                     .request = request_id_,
                                     .copy = copy,
                                     .product_serial = request_text_,
                                     .job_id = job_id,
                                     .error = error ? error->one_line() : std::string(),
                                     .maybe_taken = maybe_taken,
                                     .duration = std::chrono::steady_clock::now() - started});
}

core::Task<std::optional<models::JobId>> BarcodePrinter::check_copy(
    std::uint32_t copy, std::chrono::system_clock::time_point sent, std::string user_name) {
    // The print server's creation times are whole seconds: a job made for this copy is
    // stamped no earlier than a second before it was sent.
    const auto earliest = sent - 1s;
    auto wait = config_.copy_check.first_wait;
    for (;;) {
        auto watch = station::watch_exchange(config_.health, models::SlowPeer::Printer);
        auto jobs = co_await query_taken_jobs(ipp_client_, user_name, config_.copy_check.exchange);
        watch.reset();
        if (jobs) {
            std::optional<models::JobId> found;
            for (const models::TakenJob& job : *jobs) {
                if (job.created >= earliest &&
                    std::ranges::find(known_jobs_, job.job_id) == known_jobs_.end()) {
                    found = job.job_id;
                    break;
                }
            }
            if (found) {
                LOG_INFO(kLogTarget, "Copy {} of {} is print job {}: its answer was lost", copy,
                         request_text_, *found);
            } else {
                LOG_WARN(kLogTarget,
                         "Copy {} of {} not printed: the print server made no job for it", copy,
                         request_text_);
            }
            if (config_.recorder) {
                config_.recorder->copy_checked({.time = std::chrono::system_clock::now(),
                                                .request = request_id_,
                                                .copy = copy,
                                                .product_serial = request_text_,
                                                .job_id = found});
            }
            co_return found;
        }
        // The request waits: its copy may be out at the printer.
        if (auto held_back = check_warnings_.admit(std::chrono::steady_clock::now())) {
            LOG_WARN(kLogTarget, "Copy {} of {} not checked yet, asking again: {}{}", copy,
                     request_text_, jobs.error().one_line(),
                     *held_back > 0 ? fmt::format(" ({} more since the last warning)", *held_back)
                                    : std::string());
        }
        co_await core::sleep_for(wait);
        wait = std::min(wait * 2, config_.copy_check.longest_wait);
    }
}

UnprintedWork BarcodePrinter::take_unprinted() {
    UnprintedWork work;
    if (const std::uint32_t left = copies_left_.exchange(0); left > 0) work += {1, left};
    for (;;) {
        auto queued = print_rx_.try_receive();
        auto* request = std::get_if<models::PrintRequest>(&queued);
        if (request == nullptr) break;
        work += {1, request->copies};
    }
    return work;
}

core::Task<core::Result<void>> BarcodePrinter::print(std::shared_ptr<const std::string> document,
                                                     std::uint32_t copy) {
    // The user lookup (which may ask a directory service) blocks, so it runs on the pool. The
    // job owns a copy of what it needs: the coroutine may be dropped at a suspension point
    // while the pool still runs it. Named before the co_await (g++ 12, see core/runtime.hpp).
    const auto started = std::chrono::steady_clock::now();
    auto lookup = [source = config_.user_name] { return requesting_user_name(source); };
    std::string user_name = co_await core::run_blocking(*pool_, std::move(lookup));

    PrintDocument job_document{std::move(document)};
    auto watch = station::watch_exchange(config_.health, models::SlowPeer::Printer);
    const auto sent = std::chrono::system_clock::now();
    auto submitted = co_await submit_print_job(ipp_client_, std::move(job_document), user_name);
    watch.reset();
    models::JobId job_id;
    if (submitted) {
        job_id = *submitted;
        record_copy(started, copy, job_id, nullptr, false);
    } else {
        PrintJobFailure& failure = submitted.error();
        record_copy(started, copy, std::nullopt, &failure.cause, failure.maybe_taken);
        if (!failure.maybe_taken) co_return std::unexpected(std::move(failure.cause));
        LOG_WARN(kLogTarget, "Copy {} of {}: {}; asking the print server whether it made the job",
                 copy, request_text_, failure.cause.one_line());
        auto found = co_await check_copy(copy, sent, std::move(user_name));
        if (!found) co_return std::unexpected(std::move(failure.cause));
        job_id = *found;
    }
    known_jobs_.push_back(job_id);
    if (known_jobs_.size() > kKnownJobs) known_jobs_.pop_front();
    request_jobs_.push_back(job_id);
    if (config_.health) config_.health->print_accepted();
    if (std::uint32_t left = copies_left_.load(); left > 0)
        copies_left_.compare_exchange_strong(left, left - 1);

    co_await core::sleep_for(kJobSettleDelay);

    watch = station::watch_exchange(config_.health, models::SlowPeer::Printer);
    auto attributes = co_await log_job_attributes(ipp_client_, job_id);
    // The read-back is for the log only: the print server has the job, so the label counts as
    // printed and the next copy goes on.
    if (!attributes) LOG_WARN(kLogTarget, "{}", attributes.error().one_line());
    co_return core::Result<void>{};
}

}  // namespace pellion::tasks::barcode_printer

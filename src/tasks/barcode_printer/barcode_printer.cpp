#include "tasks/barcode_printer/barcode_printer.hpp"

#include <variant>

#include "core/log.hpp"

namespace pellion::tasks::barcode_printer {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogTarget = "pellion::tasks::barcode_printer";
constexpr auto kPollInterval = 100ms;
// Gives the print server time to take the job in before its attributes are read back.
constexpr auto kJobSettleDelay = 500ms;

}  // namespace

BarcodePrinter::BarcodePrinter(PrinterClient ipp_client, QueueReceiver<PrintRequest> print_rx,
                               asio::thread_pool& blocking_pool, BarcodePrinterConfig config)
    : ipp_client_(std::move(ipp_client)),
      print_rx_(std::move(print_rx)),
      pool_(&blocking_pool),
      config_(std::move(config)) {}

Task<Result<void>> BarcodePrinter::wait_for_barcode() {
    for (;;) {
        auto received = print_rx_.try_receive();
        if (auto* error = std::get_if<TryReceiveError>(&received)) {
            if (*error == TryReceiveError::Disconnected)
                co_return fail("Barcode printer channel disconnected");
            co_await sleep_for(kPollInterval);
            continue;
        }
        PrintRequest request = std::get<PrintRequest>(std::move(received));
        auto result = co_await handle(std::move(request));
        if (!result) co_return result;
    }
}

Task<Result<void>> BarcodePrinter::handle(PrintRequest request) {
    LOG_INFO(kLogTarget, "Barcode data received {}. Generating PDF and sending to printer now...",
             request.text);
    const std::filesystem::path path = config_.temp_dir() / kLabelFileName;

    if (auto label = generate_label(request.text, path, config_.now()); !label)
        co_return fail("Generating label", std::move(label.error()));

    for (std::uint32_t copy = 0; copy < request.copies; ++copy) {
        if (auto printed = co_await print(path); !printed)
            co_return fail("Printing barcode", std::move(printed.error()));
    }
    co_return Result<void>{};
}

Task<Result<void>> BarcodePrinter::print(std::filesystem::path path) {
    // Each blocking call owns copies of what it needs: the coroutine may be dropped at a
    // suspension point while the pool still runs the call. The calls are named before the
    // co_await (g++ 12, see core/runtime.hpp).
    auto open = [path] { return open_print_document(path); };
    auto document = co_await run_blocking(*pool_, std::move(open));
    if (!document) co_return std::unexpected(std::move(document.error()));

    auto submit = [client = ipp_client_, source = config_.user_name,
                   doc = std::make_shared<PrintDocument>(std::move(*document))]() mutable {
        return submit_print_job(client, std::move(*doc), requesting_user_name(source));
    };
    auto job_id = co_await run_blocking(*pool_, std::move(submit));
    if (!job_id) co_return std::unexpected(std::move(job_id.error()));

    co_await sleep_for(kJobSettleDelay);

    auto read_back = [client = ipp_client_, id = *job_id] {
        return log_job_attributes(client, id);
    };
    auto attributes = co_await run_blocking(*pool_, std::move(read_back));
    if (!attributes) co_return std::unexpected(std::move(attributes.error()));
    co_return Result<void>{};
}

}  // namespace pellion::tasks::barcode_printer

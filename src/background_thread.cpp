/*
 * Builds the channels, shared cells and clients that join the window to the station's tasks, then
 * starts one thread that sets up an asynchronous runtime and waits for a quit signal. Batteries
 * and boards go from the scanner by broadcast to both the assembly manager and the window; print
 * requests from the manager and the window meet in one queue read by the printer. Failures to
 * build a client or start the thread are returned to the caller, while a failure to set up the
 * runtime lands in the text shared with the join handle.
 */
#include "background_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "background_thread_default_handle.hpp"
#include "background_thread_runtime.hpp"
#include "background_thread_testing.hpp"
#include "companion/companion.hpp"
#include "core/log.hpp"
#include "tasks/assembly_manager/assembly_manager.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

namespace pellion {
namespace {

constexpr auto kLogTarget = "pellion::background_thread";
constexpr std::size_t kChannelCapacity = 1;
// One pool serves both the scanner and the printer, so at most four blocking calls run at once and
// further ones queue.
constexpr std::size_t kBlockingThreads = 4;

// Everything the background thread hands on to its tasks and to `wait_for_quit`.
struct BackgroundParts {
    UiContextContainer ui_context;
    ProductSelection product_selection;
    BroadcastSender<models::Battery> battery_tx;
    BroadcastSender<models::OrvitPcb> pcb_tx;
    BroadcastReceiver<models::Battery> battery_rx;
    BroadcastReceiver<models::OrvitPcb> pcb_rx;
    QueueSender<AssemblyStatus> status_tx;
    QueueSender<PrintRequest> print_tx;
    QueueReceiver<PrintRequest> print_rx;
    std::shared_ptr<companion::CompanionClient> companion;
    tasks::barcode_printer::PrinterClient printer;
    QueueReceiver<StopRequest> stop_rx;
    tasks::BarcodeScannerConfig scanner_config;
    tasks::barcode_printer::BarcodePrinterConfig printer_config;
};

// Starts a supervisor for a task value built once; the value lives as long as its supervisor.
template <class TaskValue, class Operation>
void spawn_supervised(asio::io_context& io, std::string word, std::shared_ptr<TaskValue> task,
                      Operation operation) {
    // The lambda owns the task and makes a fresh coroutine from the same object on each call, so
    // state kept in the object carries over from one run to the next.
    asio::co_spawn(io,
                   supervise(std::move(word), [task = std::move(task),
                                               operation]() { return ((*task).*operation)(); }),
                   asio::detached);
}

// Moves the channel ends out of `parts`, so it can run only once per bundle. `stop_rx` is left in
// place for the caller.
void spawn_tasks(asio::io_context& io, asio::thread_pool& blocking, BackgroundParts& parts) {
    LOG_DEBUG(kLogTarget, "Spawning Barcode Scanner...");
    spawn_supervised(
        io, "BarcodeScanner",
        std::make_shared<tasks::BarcodeScanner>(
            parts.ui_context, parts.product_selection, std::move(parts.battery_tx),
            std::move(parts.pcb_tx), parts.companion, blocking, std::move(parts.scanner_config)),
        &tasks::BarcodeScanner::scan);

    LOG_DEBUG(kLogTarget, "Spawning Assembly Manager...");
    spawn_supervised(
        io, "BatteryBinder",
        std::make_shared<tasks::AssemblyManager>(
            parts.ui_context, parts.companion, parts.product_selection, std::move(parts.battery_rx),
            std::move(parts.pcb_rx), std::move(parts.status_tx), std::move(parts.print_tx)),
        &tasks::AssemblyManager::bind);

    LOG_DEBUG(kLogTarget, "Spawning Barcode Printer...");
    spawn_supervised(io, "BarcodePrinter",
                     std::make_shared<tasks::barcode_printer::BarcodePrinter>(
                         std::move(parts.printer), std::move(parts.print_rx), blocking,
                         std::move(parts.printer_config)),
                     &tasks::barcode_printer::BarcodePrinter::wait_for_barcode);

    LOG_DEBUG(kLogTarget, "Spawning slow-refresh trigger...");
    asio::co_spawn(io, slow_refresh(parts.ui_context), asio::detached);
}

// The body of the background thread. Returns a description of a fatal failure, if any.
std::optional<std::string> run_background(BackgroundParts parts) {
    LOG_DEBUG(kLogTarget, "Background thread running; starting asynchronous runtime");
    // Optional, so that construction can fail inside the `try` below and destruction can happen in
    // a chosen order at the end.
    std::optional<asio::io_context> io;
    std::optional<asio::thread_pool> blocking;
    std::vector<std::thread> workers;
    try {
        io.emplace();
        blocking.emplace(kBlockingThreads);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: Creating asynchronous runtime: %s\n", e.what());
        return std::string("Creating asynchronous runtime: ") + e.what();
    }
    // The workers start before any task is spawned; without this guard `run` would find no work
    // and return at once.
    auto work = asio::make_work_guard(*io);
    // `hardware_concurrency` may return 0 when the count is unknown; `max` turns that into one
    // worker.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
    } catch (const std::system_error& e) {
        // The guard still holds the workers in `run`, so without this stop the joins would never
        // return. They are needed because destroying a joinable thread ends the process.
        io->stop();
        for (auto& w : workers) w.join();
        std::fprintf(stderr, "Error: Starting runtime worker threads: %s\n", e.what());
        return std::string("Starting runtime worker threads: ") + e.what();
    }
    LOG_DEBUG(kLogTarget, "Asynchronous runtime started with {} worker threads", threads);

    // A task may already run on a worker before the next is spawned. The receivers were all made
    // before this thread started, so an early scan already has its subscribers.
    spawn_tasks(*io, *blocking, parts);
    LOG_DEBUG(kLogTarget,
              "All background tasks spawned. Now holding and waiting for quit signal...");

    wait_for_quit(std::move(parts.stop_rx));
    LOG_INFO(kLogTarget, "Exiting background thread now.");

    // Tasks are dropped where they are suspended: stop the workers, let blocking calls in
    // progress finish, then destroy the pending coroutine frames with the io_context.
    work.reset();
    // Dropping the guard is not enough: tasks that are still waiting count as work and would keep
    // `run` going.
    io->stop();
    for (auto& w : workers) w.join();
    // Jobs not yet started are abandoned; `join` then waits, without a limit, for those in
    // progress.
    blocking->stop();
    blocking->join();
    blocking.reset();
    io.reset();
    return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<BackgroundThreadHandle>> spawn_background_runtime(BackgroundConfig config) {
    auto [stop_tx, stop_rx] = bounded_queue<StopRequest>(kChannelCapacity);
    auto product_selection = std::make_shared<ProductSelectionCell>();
    auto [battery_tx, battery_rx] = broadcast<models::Battery>(kChannelCapacity);
    // Subscribed while the sender is still here, as it is moved into the bundle below. The window
    // thus has its own receiver beside the assembly manager's.
    auto window_battery_rx = battery_tx.subscribe();
    auto [pcb_tx, pcb_rx] = broadcast<models::OrvitPcb>(kChannelCapacity);
    auto window_pcb_rx = pcb_tx.subscribe();
    auto [status_tx, status_rx] = bounded_queue<AssemblyStatus>(kChannelCapacity);
    auto [print_tx, print_rx] = bounded_queue<PrintRequest>(kChannelCapacity);
    QueueSender<PrintRequest> window_print_tx = print_tx;
    auto ui_context = std::make_shared<UiContextCell>();

    auto companion = companion::CompanionClient::build(config.companion);
    if (!companion) return fail("Building zorbin companion client", companion.error());

    // Plain joining, so the base must end in a slash: a base ending in `/printers/` and the name
    // `QL-800` give `/printers/QL-800`.
    auto printer = tasks::barcode_printer::PrinterClient::from_uri(config.printer_base_url +
                                                                   config.printer_name);
    if (!printer) return fail("Parsing CUPS server URL for MRX printer", printer.error());

    LOG_DEBUG(kLogTarget, "Spawning background thread now...");
    // Written by the thread without a lock, so it may be read only after the join.
    auto failure = std::make_shared<std::optional<std::string>>();
    // Filled by position: the order must match the fields of `BackgroundParts`. `ui_context` and
    // `product_selection` are copied because the handle shares them.
    BackgroundParts parts{
        ui_context,
        product_selection,
        std::move(battery_tx),
        std::move(pcb_tx),
        std::move(battery_rx),
        std::move(pcb_rx),
        std::move(status_tx),
        std::move(print_tx),
        std::move(print_rx),
        std::move(*companion),
        std::move(*printer),
        std::move(stop_rx),
        config.overrides ? config.overrides->scanner : tasks::BarcodeScannerConfig{},
        config.overrides ? config.overrides->printer
                         : tasks::barcode_printer::BarcodePrinterConfig{}};
    std::thread thread;
    try {
        thread = std::thread([failure, parts = std::move(parts)]() mutable {
            // Linux allows 15 characters here, which this name uses up exactly; a longer one would
            // be refused and the thread left with its old name.
            pthread_setname_np(pthread_self(), "pellion-runtime");
            *failure = run_background(std::move(parts));
        });
    } catch (const std::system_error& e) {
        return fail("Spawning background runtime thread", Error(e.what()));
    }
    return std::make_unique<DefaultBackgroundThreadHandle>(
        JoinHandle{std::move(thread), failure}, std::move(stop_tx), product_selection,
        std::move(window_pcb_rx), std::move(window_battery_rx), std::move(status_rx),
        std::move(window_print_tx), ui_context);
}

}  // namespace pellion

// The background thread's life: its runtime and workers, the tasks' supervisors and the
// shutdown, run on the parts wire_station made (background_thread_wiring.cpp).

#include "background_thread/background_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "background_thread/background_thread_default_handle.hpp"
#include "background_thread/background_thread_runtime.hpp"
#include "background_thread/background_thread_testing.hpp"
#include "background_thread/background_thread_wiring.hpp"
#include "background_thread/plant_record.hpp"
#include "core/log.hpp"
#include "journal/journal_recorder.hpp"
#include "metrics/metrics_file.hpp"
#include "metrics/station_metrics.hpp"
#include "station/health_cell.hpp"
#include "station/label_desk.hpp"
#include "station/ui_context.hpp"
#include "tasks/assembly_manager/assembly_manager.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_printer/job_watch.hpp"
#include "tasks/barcode_printer/queue_watch.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

namespace pellion::background_thread {
namespace {

constexpr auto kLogTarget = "pellion::background_thread";
constexpr std::size_t kBlockingThreads = 4;
// How long shutdown waits for the runtime's threads before it leaves them behind.
constexpr auto kRuntimeJoinLimit = std::chrono::milliseconds(500);
// How often the figures take in the health line's states and the file is checked for being due.
constexpr auto kMetricsTick = std::chrono::milliseconds(250);
// How often outstanding exchanges are checked for having become slow.
constexpr auto kSlowExchangeCheck = std::chrono::milliseconds(250);

// Starts a supervisor for a task value built once; the value lives as long as its supervisor.
template <class TaskValue, class Operation>
void spawn_supervised(asio::io_context& io, std::string word, std::shared_ptr<TaskValue> task,
                      Operation operation) {
    asio::co_spawn(io,
                   supervise(std::move(word), [task = std::move(task),
                                               operation]() { return ((*task).*operation)(); }),
                   asio::detached);
}

// Marks peers whose exchanges have become slow, so that the health line says so while they
// last rather than when they end.
core::Task<void> watch_slow_exchanges(station::SharedStationHealth health) {
    for (;;) {
        health->check_slow_exchanges();
        co_await core::sleep_for(kSlowExchangeCheck);
    }
}

// Keeps the figures' file up to date with the health line and the counts, until the folder
// turns out unusable. The write is file I/O, so it runs on the blocking pool.
core::Task<void> publish_metrics(std::shared_ptr<metrics::StationMetrics> figures,
                                 std::shared_ptr<metrics::MetricsFile> file,
                                 station::SharedStationHealth health, asio::thread_pool& blocking) {
    while (file->enabled()) {
        figures->set_health(health->get());
        auto tick = [file] { return file->tick(std::chrono::steady_clock::now()); };
        co_await core::run_blocking(blocking, std::move(tick));
        co_await core::sleep_for(kMetricsTick);
    }
}

// The task whose unfinished print work is counted at shutdown.
struct PrintWorkHolders {
    std::shared_ptr<tasks::barcode_printer::BarcodePrinter> printer;
};

PrintWorkHolders spawn_tasks(asio::io_context& io, asio::thread_pool& blocking,
                             BackgroundParts& parts) {
    const tasks::barcode_printer::PrinterClient queue_client = parts.printer;
    if (parts.scanner_on) {
        LOG_DEBUG(kLogTarget, "Spawning Barcode Scanner...");
        spawn_supervised(io, "BarcodeScanner",
                         std::make_shared<tasks::barcode_scanner::BarcodeScanner>(
                             parts.ui_context, parts.product_selection, std::move(parts.battery_tx),
                             std::move(parts.pcb_tx), parts.companion, blocking,
                             std::move(parts.scanner_config)),
                         &tasks::barcode_scanner::BarcodeScanner::scan);
    }

    LOG_DEBUG(kLogTarget, "Spawning Assembly Manager...");
    auto manager = std::make_shared<tasks::assembly_manager::AssemblyManager>(
        parts.ui_context, parts.companion, parts.product_selection, std::move(parts.battery_rx),
        std::move(parts.pcb_rx), std::move(parts.status_tx), parts.labels, parts.recorder);
    spawn_supervised(io, "BatteryBinder", manager, &tasks::assembly_manager::AssemblyManager::bind);

    LOG_DEBUG(kLogTarget, "Spawning Barcode Printer...");
    auto printer = std::make_shared<tasks::barcode_printer::BarcodePrinter>(
        std::move(parts.printer), std::move(parts.print_rx), blocking,
        std::move(parts.printer_config));
    spawn_supervised(io, "BarcodePrinter", printer,
                     &tasks::barcode_printer::BarcodePrinter::wait_for_barcode);
    asio::co_spawn(
        io,
        supervise("PrinterQueueWatch",
                  [client = queue_client, health = parts.health,
                   period = parts.queue_watch_period]() -> core::Task<core::Result<void>> {
                      co_await tasks::barcode_printer::watch_queue(client, health, period);
                      co_return core::Result<void>{};
                  }),
        asio::detached);
    asio::co_spawn(io,
                   supervise("PrinterJobWatch",
                             [jobs = parts.jobs]() -> core::Task<core::Result<void>> {
                                 co_await jobs->run();
                                 co_return core::Result<void>{};
                             }),
                   asio::detached);

    if (parts.metrics_file->enabled())
        asio::co_spawn(io,
                       publish_metrics(parts.metrics, parts.metrics_file, parts.health, blocking),
                       asio::detached);

    asio::co_spawn(io, watch_slow_exchanges(parts.health), asio::detached);

    LOG_DEBUG(kLogTarget, "Spawning slow-refresh trigger...");
    asio::co_spawn(io, slow_refresh(parts.ui_context), asio::detached);
    return {std::move(printer)};
}

// The asynchronous runtime. Members go in reverse order: the worker threads (joined by
// then), the pool, then the io_context, after the pool's abandoned jobs, whose coroutine
// frames may hold sockets of the io_context.
struct Runtime {
    asio::io_context io;
    asio::thread_pool blocking{kBlockingThreads};
    std::vector<std::thread> workers;
};

// Joins the runtime's threads, waiting at most `limit`. Threads still busy then (a blocking
// call that does not return) are left behind: a detached thread finishes the join and only
// then frees the runtime, so the late call and the completion it posts never touch freed
// memory. If the process ends first, the runtime is never freed, on purpose.
bool join_within(std::shared_ptr<Runtime> runtime, std::chrono::milliseconds limit) {
    auto join_all = [runtime] {
        for (auto& w : runtime->workers) w.join();
        runtime->blocking.join();
    };
    auto done = std::make_shared<std::promise<void>>();
    auto joined = done->get_future();
    std::thread joiner;
    try {
        joiner = std::thread([join_all, done] {
            join_all();
            done->set_value();
        });
    } catch (const std::system_error&) {
        join_all();
        return true;
    }
    if (joined.wait_for(limit) == std::future_status::ready) {
        joiner.join();
        return true;
    }
    joiner.detach();
    return false;
}

std::string unprinted_text(const tasks::barcode_printer::UnprintedWork& work) {
    return fmt::format("Shutting down with {} print request{} ({} cop{}) not printed",
                       work.requests, work.requests == 1 ? "" : "s", work.copies,
                       work.copies == 1 ? "y" : "ies");
}

// The first fatal failure of the runtime (an exception that escaped a worker thread or the
// background thread itself). It is logged, and the window is asked to close: the station
// cannot go on without its tasks, and closing stops the background thread, whose `stop`
// then reports the failure so the process ends with status 1.
class FatalFailure {
  public:
    explicit FatalFailure(station::UiContextContainer ui_context)
        : ui_context_(std::move(ui_context)) {}

    void report(std::string where, std::string what) {
        LOG_ERROR(kLogTarget, "{} ended by an exception: {}", where, what);
        {
            std::lock_guard lock(mutex_);
            if (!text_) text_ = fmt::format("{} ended by an exception: {}", where, what);
        }
        request_close(ui_context_);
    }
    std::optional<std::string> text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    station::UiContextContainer ui_context_;
    std::mutex mutex_;
    std::optional<std::string> text_;
};

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return std::string(kUnknownException);
    }
}

// A worker thread of the runtime. A handler's exception would end the process without a word;
// it ends this worker instead, as a fatal failure of the runtime.
void run_worker(asio::io_context& io, FatalFailure& fatal) {
    try {
        io.run();
    } catch (...) {
        fatal.report("A runtime worker thread", exception_text(std::current_exception()));
    }
}

// The shipper of the plant record, when there is one: it reads the journal's folder on the
// blocking pool and tells the journal what the plant's database acknowledged.
void spawn_plant(asio::io_context& io, asio::thread_pool& blocking, const BackgroundParts& parts) {
    auto dir = parts.journal_dir();
    if (!dir) {
        LOG_ERROR(kLogTarget, "Plant record not started: {}", dir.error().one_line());
        return;
    }
    spawn_plant_record(io.get_executor(), blocking,
                       {.station = parts.plant->station,
                        .conninfo = parts.plant->conninfo,
                        .state_dir = *dir,
                        .health = *parts.health,
                        .metrics = parts.metrics.get(),
                        // Weak: the shipper outlives nothing of the journal's.
                        .events_shipped = [journal = std::weak_ptr(parts.journal)](
                                              std::string journal_id, std::int64_t upto) {
                            if (auto j = journal.lock())
                                j->events_shipped(std::move(journal_id), upto);
                        }});
}

// The print server's jobs for the station's user; the name is looked up on the blocking pool,
// as for a print job (a directory service may hang).
core::Task<core::Result<std::vector<models::TakenJob>>> taken_jobs(
    tasks::barcode_printer::PrinterClient printer, tasks::barcode_printer::UserNameSource user_name,
    asio::thread_pool& blocking) {
    std::string user = co_await core::run_blocking(
        blocking, [user_name] { return tasks::barcode_printer::requesting_user_name(user_name); });
    co_return co_await tasks::barcode_printer::query_taken_jobs(std::move(printer),
                                                                std::move(user));
}

// The journal's question about the print server's earlier jobs, asked on the runtime. A
// runtime already gone (the station is closing) leaves it unanswered: nothing is offered then.
journal::AskJobs ask_taken_jobs(const std::shared_ptr<Runtime>& runtime,
                                tasks::barcode_printer::PrinterClient printer,
                                tasks::barcode_printer::UserNameSource user_name) {
    return [weak = std::weak_ptr<Runtime>(runtime), printer = std::move(printer),
            user_name = std::move(user_name)](journal::JobsAnswer answer) {
        auto runtime = weak.lock();
        if (!runtime) return;
        asio::co_spawn(runtime->io, taken_jobs(printer, user_name, runtime->blocking),
                       [answer = std::move(answer)](
                           std::exception_ptr e, core::Result<std::vector<models::TakenJob>> jobs) {
                           if (e) {
                               answer(core::fail("Asking the print server for earlier jobs",
                                                 core::Error(exception_text(e))));
                           } else {
                               answer(std::move(jobs));
                           }
                       });
    };
}

// The body of the background thread.
void run_background(BackgroundParts parts, ThreadOutcome& outcome) {
    LOG_DEBUG(kLogTarget, "Background thread running; starting asynchronous runtime");
    std::shared_ptr<Runtime> runtime;
    try {
        runtime = std::make_shared<Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: Creating asynchronous runtime: %s\n", e.what());
        outcome.failure = std::string("Creating asynchronous runtime: ") + e.what();
        return;
    }
    // Shared with the workers, which a shutdown may leave behind.
    auto fatal = std::make_shared<FatalFailure>(parts.ui_context);
    asio::io_context& io = runtime->io;
    auto work = asio::make_work_guard(io);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < threads; ++i)
            runtime->workers.emplace_back([&io, fatal] { run_worker(io, *fatal); });
    } catch (const std::system_error& e) {
        io.stop();
        for (auto& w : runtime->workers) w.join();
        runtime->workers.clear();
        std::fprintf(stderr, "Error: Starting runtime worker threads: %s\n", e.what());
        outcome.failure = std::string("Starting runtime worker threads: ") + e.what();
        return;
    }
    LOG_DEBUG(kLogTarget, "Asynchronous runtime started with {} worker threads", threads);

    // From here on the runtime is shut down on every way out, an exception included.
    PrintWorkHolders holders;
    try {
        parts.journal->start(
            ask_taken_jobs(runtime, parts.printer, parts.printer_config.user_name),
            // Weak: the watch records through the journal, which must not keep it alive.
            [weak = std::weak_ptr(parts.jobs)](std::vector<models::JobId> earlier) {
                if (auto jobs = weak.lock()) jobs->follow_earlier(std::move(earlier));
            });
        holders = spawn_tasks(io, runtime->blocking, parts);
        if (parts.plant) spawn_plant(io, runtime->blocking, parts);
        if (parts.on_tasks_spawned) parts.on_tasks_spawned(io);
        LOG_DEBUG(kLogTarget,
                  "All background tasks spawned. Now holding and waiting for quit signal...");
        wait_for_quit(std::move(parts.stop_rx));
        LOG_INFO(kLogTarget, "Exiting background thread now.");
    } catch (...) {
        fatal->report("The background thread", exception_text(std::current_exception()));
    }

    // Tasks are dropped where they are suspended: stop the workers and the pool, then destroy
    // the pending coroutine frames with the runtime, which closes their sockets and files.
    work.reset();
    io.stop();
    runtime->blocking.stop();
    const bool joined = join_within(runtime, kRuntimeJoinLimit);

    // The file's last word: the station stopped, not died (a dead one's file just goes stale).
    parts.metrics->set_health(parts.health->get());
    parts.metrics_file->finish();

    // Every request was on record when it was asked for: what was not printed stays owed in
    // the journal, once, and is only counted here.
    tasks::barcode_printer::UnprintedWork unprinted;
    for (const models::PrintRequest& request : parts.labels->close())
        unprinted += {1, request.copies};
    if (holders.printer) unprinted += holders.printer->take_unprinted();
    if (unprinted.requests > 0) LOG_WARN(kLogTarget, "{}", unprinted_text(unprinted));
    const bool journal_left = parts.journal->close();
    if (!joined)
        LOG_WARN(kLogTarget, "Background work still running after {} ms is left behind",
                 kRuntimeJoinLimit.count());
    outcome.work_left_behind = !joined || journal_left;
    outcome.failure = fatal->text();
}

}  // namespace

core::Result<std::unique_ptr<BackgroundThreadHandle>> spawn_background_runtime(
    BackgroundConfig config) {
    // Apart from `config`, which moves into the wiring in the same call.
    const std::shared_ptr<const BackgroundOverrides> overrides = config.overrides;
    auto station = wire_station(std::move(config), overrides ? *overrides : BackgroundOverrides{});
    if (!station) return std::unexpected(std::move(station.error()));
    WindowParts window = std::move(station->window);

    LOG_DEBUG(kLogTarget, "Spawning background thread now...");
    auto outcome = std::make_shared<ThreadOutcome>();
    std::thread thread;
    try {
        thread = std::thread([outcome, ui_context = window.ui_context,
                              parts = std::move(station->background)]() mutable {
            pthread_setname_np(pthread_self(), "pellion-runtime");
            try {
                run_background(std::move(parts), *outcome);
            } catch (...) {
                // Before the runtime existed or after it was shut down: nothing else to stop.
                const std::string what = exception_text(std::current_exception());
                LOG_ERROR(kLogTarget, "The background thread ended by an exception: {}", what);
                outcome->failure = "The background thread ended by an exception: " + what;
                request_close(ui_context);
            }
        });
    } catch (const std::system_error& e) {
        return core::fail("Spawning background runtime thread", core::Error(e.what()));
    }
    return std::make_unique<DefaultBackgroundThreadHandle>(
        JoinHandle{std::move(thread), outcome}, std::move(window.stop_tx),
        std::move(window.product_selection), std::move(window.pcb_rx), std::move(window.battery_rx),
        std::move(window.status_rx), std::move(window.labels), std::move(window.ui_context),
        std::move(window.health), std::move(window.recovery), std::move(window.history),
        std::move(window.sound));
}

}  // namespace pellion::background_thread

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
#include "background_thread/plant_record.hpp"
#include "companion/companion.hpp"
#include "core/log.hpp"
#include "journal/journal_history.hpp"
#include "journal/journal_recorder.hpp"
#include "metrics/metrics_file.hpp"
#include "metrics/metrics_recorder.hpp"
#include "metrics/station_metrics.hpp"
#include "sound/sound_player.hpp"
#include "sound/sound_recorder.hpp"
#include "station/health_cell.hpp"
#include "station/label_desk.hpp"
#include "station/recorder.hpp"
#include "station/ui_context.hpp"
#include "tasks/assembly_manager/assembly_manager.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

namespace pellion::background_thread {
namespace {

constexpr auto kLogTarget = "pellion::background_thread";
constexpr std::size_t kChannelCapacity = 1;
constexpr std::size_t kBlockingThreads = 4;
// How long shutdown waits for the runtime's threads before it leaves them behind.
constexpr auto kRuntimeJoinLimit = std::chrono::milliseconds(500);
// How often the figures take in the health line's states and the file is checked for being due.
constexpr auto kMetricsTick = std::chrono::milliseconds(250);
// How often outstanding exchanges are checked for having become slow.
constexpr auto kSlowExchangeCheck = std::chrono::milliseconds(250);

// Everything the background thread hands on to its tasks and to `wait_for_quit`.
struct BackgroundParts {
    station::UiContextContainer ui_context;
    station::ProductSelection product_selection;
    core::BroadcastSender<models::Battery> battery_tx;
    core::BroadcastSender<models::OrvitPcb> pcb_tx;
    core::BroadcastReceiver<models::Battery> battery_rx;
    core::BroadcastReceiver<models::OrvitPcb> pcb_rx;
    core::QueueSender<models::AssemblyStatus> status_tx;
    core::QueueReceiver<models::PrintRequest> print_rx;
    std::shared_ptr<companion::CompanionClient> companion;
    tasks::barcode_printer::PrinterClient printer;
    core::QueueReceiver<models::StopRequest> stop_rx;
    std::shared_ptr<station::LabelDesk> labels;
    tasks::barcode_scanner::BarcodeScannerConfig scanner_config;
    tasks::barcode_printer::BarcodePrinterConfig printer_config;
    station::SharedStationHealth health;
    std::chrono::steady_clock::duration queue_watch_period;
    std::function<void(asio::io_context&)> on_tasks_spawned;
    std::shared_ptr<station::StationRecorders> recorder;
    std::shared_ptr<journal::JournalRecorder> journal;
    std::shared_ptr<tasks::barcode_printer::JobWatch> jobs;
    std::shared_ptr<metrics::StationMetrics> metrics;
    std::optional<PlantRecordConfig> plant;
    // The journal's folder, where the shipper reads the journal and files set aside.
    std::function<core::Result<std::filesystem::path>()> journal_dir;
    std::shared_ptr<metrics::MetricsFile> metrics_file;
    // False when the scanner's setting does not parse: no scan loop runs.
    bool scanner_on = true;
};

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
            [weak = std::weak_ptr(parts.jobs)](std::vector<int> earlier) {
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
    auto [stop_tx, stop_rx] = core::bounded_queue<models::StopRequest>(kChannelCapacity);
    auto product_selection = std::make_shared<station::ProductSelectionCell>();
    auto [battery_tx, battery_rx] = core::broadcast<models::Battery>(kChannelCapacity);
    auto window_battery_rx = battery_tx.subscribe();
    auto [pcb_tx, pcb_rx] = core::broadcast<models::OrvitPcb>(kChannelCapacity);
    auto window_pcb_rx = pcb_tx.subscribe();
    auto [status_tx, status_rx] = core::bounded_queue<models::AssemblyStatus>(kChannelCapacity);
    auto [print_tx, print_rx] = core::bounded_queue<models::PrintRequest>(kChannelCapacity);
    auto ui_context = std::make_shared<station::UiContextCell>();

    auto health = std::make_shared<station::StationHealthCell>(ui_context);
    bool scanner_on = true;
    std::optional<std::string> printer_off;
    for (const BadSetting& bad : config.bad_settings) {
        health->bad_setting(bad.peer, bad.setting, bad.detail);
        const std::string reason = "Bad setting " + bad.setting;
        if (bad.peer == models::SettingPeer::Scanner) scanner_on = false;
        if (bad.peer == models::SettingPeer::Printer) printer_off = reason;
        if (bad.peer == models::SettingPeer::Companion) config.companion.off = reason;
    }
    auto figures = std::make_shared<metrics::StationMetrics>();
    auto metrics_file = std::make_shared<metrics::MetricsFile>(figures, config.metrics_dir);
    config.companion.observer = [health, given = std::move(config.companion.observer)](
                                    const companion::ExchangeOutcome& outcome) {
        if (outcome.failure) {
            health->companion_unreachable(*outcome.failure);
        } else {
            health->companion_answered(outcome.status, outcome.refused);
        }
        if (given) given(outcome);
    };
    config.companion.watch = [health] {
        return station::watch_exchange(health, models::SlowPeer::Companion);
    };
    auto companion = companion::CompanionClient::build(config.companion);
    if (!companion) return core::fail("Building zorbin companion client", companion.error());

    BackgroundOverrides overrides = config.overrides ? *config.overrides : BackgroundOverrides{};
    // What the plant's database has not acknowledged stays, however old.
    if (config.plant) overrides.journal.options.keep_unshipped = true;
    if (config.scanner_marker) overrides.scanner.marker = *config.scanner_marker;
    if (config.scanner_marker_set) overrides.scanner.marker_set = true;
    if (config.scanner_dir) overrides.scanner.device_dir = *config.scanner_dir;
    if (config.sound_on_by_default) overrides.sound.on_by_default = *config.sound_on_by_default;
    overrides.scanner.health = health;
    overrides.printer.health = health;
    auto recorder = std::make_shared<station::StationRecorders>();
    // Every label request's one owner; the journal asks it for the recoveries.
    auto labels = std::make_shared<station::LabelDesk>(
        std::move(print_tx), recorder, [] { return std::chrono::system_clock::now(); }, ui_context);
    auto journal = std::make_shared<journal::JournalRecorder>(
        [desk = std::weak_ptr<station::LabelDesk>(labels)](const journal::UnfinishedRequest& owed) {
            auto labels = desk.lock();
            if (!labels) return;
            labels->ask({.purpose = models::LabelPurpose::Recovery,
                         .text = owed.product_serial,
                         .copies = owed.missing,
                         .of = models::RecoveryOf{owed.id}});
        },
        health, ui_context, overrides.journal);
    // The History tab's reader: a thread and a read-only connection of its own.
    auto history = std::make_shared<journal::HistoryService>(
        ui_context, journal::HistoryServiceConfig{overrides.journal.dir, config.shift_starts});
    // The operator hears the outcomes: done once the journal has the labels on record.
    sound::SoundPlayerConfig sound_config = overrides.sound;
    if (!sound_config.dir) sound_config.dir = overrides.journal.dir;
    sound_config.played = [figures, given = std::move(sound_config.played)](models::Sound played) {
        figures->sound(played);
        if (given) given(played);
    };
    auto sounds = std::make_shared<sound::SoundPlayer>(std::move(sound_config));
    recorder->add(journal);
    recorder->add(std::make_shared<sound::SoundRecorder>(sounds));
    for (auto& each : config.recorders) recorder->add(std::move(each));
    recorder->add(std::make_shared<metrics::MetricsRecorder>(figures));
    overrides.scanner.recorder = recorder;
    // The printer and the job watch report each copy to the desk, which puts it on record.
    overrides.printer.recorder = labels;
    auto printer = printer_off ? tasks::barcode_printer::PrinterClient::off(*printer_off)
                               : tasks::barcode_printer::PrinterClient::from_uri(
                                     config.printer_uri, overrides.printer_timeouts);
    if (!printer) return core::fail("Parsing CUPS server URL for MRX printer", printer.error());
    auto jobs = std::make_shared<tasks::barcode_printer::JobWatch>(*printer, health, labels,
                                                                   overrides.job_watch);
    overrides.printer.jobs = jobs;

    LOG_DEBUG(kLogTarget, "Spawning background thread now...");
    auto outcome = std::make_shared<ThreadOutcome>();
    BackgroundParts parts{.ui_context = ui_context,
                          .product_selection = product_selection,
                          .battery_tx = std::move(battery_tx),
                          .pcb_tx = std::move(pcb_tx),
                          .battery_rx = std::move(battery_rx),
                          .pcb_rx = std::move(pcb_rx),
                          .status_tx = std::move(status_tx),
                          .print_rx = std::move(print_rx),
                          .companion = std::move(*companion),
                          .printer = std::move(*printer),
                          .stop_rx = std::move(stop_rx),
                          .labels = labels,
                          .scanner_config = std::move(overrides.scanner),
                          .printer_config = std::move(overrides.printer),
                          .health = health,
                          .queue_watch_period = overrides.queue_watch_period,
                          .on_tasks_spawned = std::move(overrides.on_tasks_spawned),
                          .recorder = recorder,
                          .journal = journal,
                          .jobs = std::move(jobs),
                          .metrics = figures,
                          .plant = config.plant,
                          .journal_dir = overrides.journal.dir,
                          .metrics_file = metrics_file,
                          .scanner_on = scanner_on};
    std::thread thread;
    try {
        thread = std::thread([outcome, ui_context, parts = std::move(parts)]() mutable {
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
        JoinHandle{std::move(thread), outcome}, std::move(stop_tx), product_selection,
        std::move(window_pcb_rx), std::move(window_battery_rx), std::move(status_rx), labels,
        ui_context, health, journal, std::move(history), std::move(sounds));
}

}  // namespace pellion::background_thread

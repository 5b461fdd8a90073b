#include "background_thread/background_thread_wiring.hpp"

#include <string>
#include <utility>

#include "background_thread/background_thread_testing.hpp"
#include "journal/journal_history.hpp"
#include "metrics/metrics_recorder.hpp"
#include "sound/sound_player.hpp"
#include "sound/sound_recorder.hpp"
#include "tasks/barcode_printer/queue_watch.hpp"

namespace pellion::background_thread {
namespace {

constexpr std::size_t kChannelCapacity = 1;

// A test's replacement, where it gave one; the station's own value stays otherwise.
template <class T>
void put(T& field, const std::optional<T>& replacement) {
    if (replacement) field = *replacement;
}

// The scanner's defaults, then the settings' marker and folder, then the test's device. Who
// is told of what is the wiring's, below.
tasks::barcode_scanner::BarcodeScannerConfig scanner_config(const BackgroundConfig& config,
                                                            const ScannerOverrides& given) {
    tasks::barcode_scanner::BarcodeScannerConfig scanner;
    if (config.scanner_marker) scanner.marker = *config.scanner_marker;
    scanner.marker_set = config.scanner_marker_set;
    if (config.scanner_dir) scanner.device_dir = *config.scanner_dir;
    put(scanner.device_dir, given.device_dir);
    put(scanner.open_device, given.open_device);
    put(scanner.clock, given.clock);
    return scanner;
}

journal::JournalRecorderConfig journal_config(const BackgroundConfig& config,
                                              const JournalOverrides& given) {
    journal::JournalRecorderConfig journal;
    // What the plant's database has not acknowledged stays, however old.
    journal.options.keep_unshipped = config.plant.has_value();
    put(journal.dir, given.dir);
    put(journal.options.clock, given.clock);
    put(journal.retry_period, given.retry_period);
    put(journal.write_retry_period, given.write_retry_period);
    return journal;
}

// `played` is left to the wiring, which tells the figures first.
sound::SoundPlayerConfig sound_config(const BackgroundConfig& config, const SoundOverrides& given,
                                      const journal::JournalRecorderConfig& journal) {
    sound::SoundPlayerConfig sound;
    // The operator's choice is kept in the state folder, beside the journal.
    sound.dir = journal.dir;
    if (config.sound_on_by_default) sound.on_by_default = *config.sound_on_by_default;
    put(sound.server, given.server);
    put(sound.dir, given.dir);
    put(sound.retry, given.retry);
    put(sound.clock, given.clock);
    return sound;
}

tasks::barcode_printer::BarcodePrinterConfig printer_config(const PrinterOverrides& given) {
    tasks::barcode_printer::BarcodePrinterConfig printer;
    put(printer.temp_dir, given.temp_dir);
    put(printer.user_name, given.user_name);
    put(printer.now, given.now);
    put(printer.copy_check, given.copy_check);
    return printer;
}

}  // namespace

core::Result<StationParts> wire_station(BackgroundConfig config,
                                        const BackgroundOverrides& overrides) {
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

    auto recorder = std::make_shared<station::StationRecorders>();
    // Every label request's one owner; the journal asks it for the recoveries.
    auto labels = std::make_shared<station::LabelDesk>(
        std::move(print_tx), recorder, [] { return std::chrono::system_clock::now(); }, ui_context);
    const journal::JournalRecorderConfig journal_settings =
        journal_config(config, overrides.journal);
    auto journal = std::make_shared<journal::JournalRecorder>(
        [desk = std::weak_ptr<station::LabelDesk>(labels)](const journal::UnfinishedRequest& owed) {
            auto labels = desk.lock();
            if (!labels) return;
            labels->ask({.purpose = models::LabelPurpose::Recovery,
                         .text = owed.product_serial,
                         .copies = owed.missing,
                         .of = models::RecoveryOf{owed.id}});
        },
        health, ui_context, journal_settings);
    // The History tab's reader: a thread and a read-only connection of its own.
    auto history = std::make_shared<journal::HistoryService>(
        ui_context, journal::HistoryServiceConfig{journal_settings.dir, config.shift_starts});
    // The operator hears the outcomes: done once the journal has the labels on record.
    sound::SoundPlayerConfig sound_settings =
        sound_config(config, overrides.sound, journal_settings);
    sound_settings.played = [figures, given = overrides.sound.played](models::Sound played) {
        figures->sound(played);
        if (given) (*given)(played);
    };
    auto sounds = std::make_shared<sound::SoundPlayer>(std::move(sound_settings));
    recorder->add(journal);
    recorder->add(std::make_shared<sound::SoundRecorder>(sounds));
    for (auto& each : config.recorders) recorder->add(std::move(each));
    recorder->add(std::make_shared<metrics::MetricsRecorder>(figures));

    auto scanner = scanner_config(config, overrides.scanner);
    scanner.health = health;
    scanner.recorder = recorder;
    auto printer =
        printer_off
            ? tasks::barcode_printer::PrinterClient::off(*printer_off)
            : tasks::barcode_printer::PrinterClient::from_uri(
                  config.printer_uri,
                  overrides.printer.timeouts.value_or(tasks::barcode_printer::IppTimeouts{}));
    if (!printer) return core::fail("Parsing CUPS server URL for MRX printer", printer.error());
    auto jobs = std::make_shared<tasks::barcode_printer::JobWatch>(
        *printer, health, labels,
        overrides.job_watch.value_or(tasks::barcode_printer::JobWatchConfig{}));
    auto print_settings = printer_config(overrides.printer);
    print_settings.health = health;
    // The printer and the job watch report each copy to the desk, which puts it on record.
    print_settings.recorder = labels;
    print_settings.jobs = jobs;

    return StationParts{.window = {.stop_tx = std::move(stop_tx),
                                   .product_selection = product_selection,
                                   .pcb_rx = std::move(window_pcb_rx),
                                   .battery_rx = std::move(window_battery_rx),
                                   .status_rx = std::move(status_rx),
                                   .labels = labels,
                                   .ui_context = ui_context,
                                   .health = health,
                                   .recovery = journal,
                                   .history = std::move(history),
                                   .sound = std::move(sounds)},
                        .background = {.ui_context = ui_context,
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
                                       .scanner_config = std::move(scanner),
                                       .printer_config = std::move(print_settings),
                                       .health = health,
                                       .queue_watch_period = overrides.queue_watch_period.value_or(
                                           tasks::barcode_printer::kQueueWatchPeriod),
                                       .on_tasks_spawned = overrides.on_tasks_spawned,
                                       .recorder = recorder,
                                       .journal = journal,
                                       .jobs = std::move(jobs),
                                       .metrics = figures,
                                       .plant = config.plant,
                                       .journal_dir = journal_settings.dir,
                                       .metrics_file = metrics_file,
                                       .scanner_on = scanner_on}};
}

}  // namespace pellion::background_thread

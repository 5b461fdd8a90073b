#pragma once

// The handle `spawn_background_runtime` gives the window: the window's ends of the channels
// and cells, and the background thread to join.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "background_thread/background_thread_handle.hpp"
#include "core/channels.hpp"
#include "models/station_health.hpp"
#include "models/station_sound.hpp"
#include "models/station_types.hpp"
#include "station/health_cell.hpp"
#include "station/label_desk.hpp"
#include "station/label_recovery.hpp"
#include "station/sound_switch.hpp"
#include "station/ui_context.hpp"

namespace pellion::background_thread {

// How the background thread ended; written by that thread, read once it has been joined.
struct ThreadOutcome {
    // Set when it ended with a fatal error.
    std::optional<std::string> failure;
    // Work still running at shutdown was left behind and may still be running.
    bool work_left_behind = false;
};

struct JoinHandle {
    std::thread thread;
    std::shared_ptr<ThreadOutcome> outcome;
};

class DefaultBackgroundThreadHandle final : public BackgroundThreadHandle {
  public:
    DefaultBackgroundThreadHandle(std::optional<JoinHandle> join_handle,
                                  core::QueueSender<models::StopRequest> stop_tx,
                                  station::ProductSelection product_selection,
                                  core::BroadcastReceiver<models::OrvitPcb> pcb_rx,
                                  core::BroadcastReceiver<models::Battery> battery_rx,
                                  core::QueueReceiver<models::AssemblyStatus> status_rx,
                                  std::shared_ptr<station::LabelDesk> labels,
                                  station::UiContextContainer ui_context,
                                  station::SharedStationHealth health = {},
                                  std::shared_ptr<station::LabelRecovery> recovery = {},
                                  std::shared_ptr<models::HistorySource> history = {},
                                  std::shared_ptr<station::SoundSwitch> sound = {});
    // Without `stop`, dropping the stop sender tells the thread to end; it is not waited for.
    ~DefaultBackgroundThreadHandle() override;

    core::Result<void> stop() override;
    void set_product_selection(models::ProductId product) override;
    void clear_product_selection() override;
    std::optional<models::ProductId> get_product_selection() override;
    std::optional<models::OrvitPcb> receive_pcb() override;
    std::optional<models::Battery> receive_battery() override;
    std::optional<models::AssemblyStatus> receive_assembly_status() override;
    // Never waits: the label desk records the request and queues it for the printer.
    void print_barcode(std::string text) override;
    void reprint_labels(models::LabelKey labels, std::string text) override;
    station::UiContextContainer get_ui_context_container() override;
    models::StationHealth get_station_health() override;
    bool work_left_behind() const override { return work_left_behind_; }
    models::UnprintedLabels get_unprinted_labels() override;
    models::LabelView get_label_view(models::LabelKey key) override;
    void print_unprinted_labels() override;
    void dismiss_unprinted_labels() override;
    void reprint_assembly(models::AssemblyRef assembly, std::string product_serial) override;
    void request_history(models::HistoryRequest request) override;
    std::optional<models::HistoryResult> receive_history() override;
    bool sound_on() override;
    void set_sound_on(bool on) override;

  private:
    std::optional<JoinHandle> join_handle_;
    std::optional<core::QueueSender<models::StopRequest>> stop_tx_;
    station::ProductSelection product_selection_;
    core::BroadcastReceiver<models::OrvitPcb> pcb_rx_;
    core::BroadcastReceiver<models::Battery> battery_rx_;
    core::QueueReceiver<models::AssemblyStatus> status_rx_;
    std::shared_ptr<station::LabelDesk> labels_;
    station::UiContextContainer ui_context_;
    station::SharedStationHealth health_;
    bool work_left_behind_ = false;
    std::shared_ptr<station::LabelRecovery> recovery_;
    std::shared_ptr<models::HistorySource> history_;
    std::shared_ptr<station::SoundSwitch> sound_;

    void ask(station::LabelAsk ask);
};

}  // namespace pellion::background_thread

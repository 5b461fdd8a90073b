#pragma once

// Pairs the latest board scan with the latest battery scan for the selected product, reports
// the assembly to the companion service, asks for labels and tells the window.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "companion/companion.hpp"
#include "core/channels.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/models.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"
#include "station/label_desk.hpp"
#include "station/recorder.hpp"
#include "station/ui_context.hpp"

namespace pellion::tasks::assembly_manager {

inline constexpr auto kAssemblyPollPeriod = std::chrono::milliseconds(100);
inline constexpr std::uint32_t kLabelsPerAssembly = 2;

class AssemblyManager {
  public:
    AssemblyManager(station::UiContextContainer ui_context,
                    std::shared_ptr<companion::CompanionClient> client,
                    station::ProductSelection product_selection,
                    core::BroadcastReceiver<models::Battery> battery_rx,
                    core::BroadcastReceiver<models::OrvitPcb> pcb_rx,
                    core::QueueSender<models::AssemblyStatus> status_tx,
                    std::shared_ptr<station::LabelDesk> labels,
                    station::SharedStationRecorder recorder = nullptr);

    AssemblyManager(const AssemblyManager&) = delete;
    AssemblyManager& operator=(const AssemblyManager&) = delete;

    // The pairing loop: one cycle every 100 ms until an error ends it. The manager must outlive
    // the returned task.
    core::Task<core::Result<void>> bind();

    // Reports the assembly and records the pairing's outcome for `selected`. A report that is
    // refused or not delivered is told to the window before the error is returned.
    core::Task<core::Result<void>> submit_assembly_report(
        std::optional<models::Battery> scanned_battery, models::OrvitPcb board,
        models::ProductId selected);
    // Asks the label desk for (product_sn, 2), which records the request and queues it for the
    // printer without waiting. Gives the request's key.
    core::Result<models::LabelKey> print_labels(const models::OrvitPcb& board);
    void request_repaint();

  private:
    // Each takes at most one waiting scan without waiting.
    core::Result<void> read_battery_channel();
    core::Result<void> read_pcb_channel();
    // One pass of the loop, without the sleep.
    core::Task<core::Result<void>> cycle();
    core::Task<core::Result<void>> send_status(models::AssemblyStatus status);

    station::UiContextContainer ui_context_;
    std::shared_ptr<companion::CompanionClient> client_;
    station::ProductSelection product_selection_;
    core::BroadcastReceiver<models::Battery> battery_rx_;
    core::BroadcastReceiver<models::OrvitPcb> pcb_rx_;
    core::QueueSender<models::AssemblyStatus> status_tx_;
    std::shared_ptr<station::LabelDesk> labels_;
    station::SharedStationRecorder recorder_;
    std::optional<models::Battery> battery_;
    std::optional<models::OrvitPcb> pcb_;
};

}  // namespace pellion::tasks::assembly_manager

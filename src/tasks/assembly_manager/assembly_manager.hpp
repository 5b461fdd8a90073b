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

namespace pellion::tasks {

inline constexpr auto kAssemblyPollPeriod = std::chrono::milliseconds(100);
inline constexpr std::uint32_t kLabelsPerAssembly = 2;

class AssemblyManager {
  public:
    AssemblyManager(UiContextContainer ui_context,
                    std::shared_ptr<companion::CompanionClient> client,
                    ProductSelection product_selection,
                    BroadcastReceiver<models::Battery> battery_rx,
                    BroadcastReceiver<models::OrvitPcb> pcb_rx,
                    QueueSender<AssemblyStatus> status_tx, std::shared_ptr<LabelDesk> labels,
                    SharedStationRecorder recorder = nullptr);

    AssemblyManager(const AssemblyManager&) = delete;
    AssemblyManager& operator=(const AssemblyManager&) = delete;

    // The pairing loop: one cycle every 100 ms until an error ends it. The manager must outlive
    // the returned task.
    Task<Result<void>> bind();

    // Reports the assembly and records the pairing's outcome for `selected`. A report that is
    // refused or not delivered is told to the window before the error is returned.
    Task<Result<void>> submit_assembly_report(std::optional<models::Battery> scanned_battery,
                                              models::OrvitPcb board, models::ProductId selected);
    // Asks the label desk for (product_sn, 2), which records the request and queues it for the
    // printer without waiting. Gives the request's key.
    Result<std::int64_t> print_labels(const models::OrvitPcb& board);
    void request_repaint();

  private:
    // Each takes at most one waiting scan without waiting.
    Result<void> read_battery_channel();
    Result<void> read_pcb_channel();
    // One pass of the loop, without the sleep.
    Task<Result<void>> cycle();
    Task<Result<void>> send_status(AssemblyStatus status);

    UiContextContainer ui_context_;
    std::shared_ptr<companion::CompanionClient> client_;
    ProductSelection product_selection_;
    BroadcastReceiver<models::Battery> battery_rx_;
    BroadcastReceiver<models::OrvitPcb> pcb_rx_;
    QueueSender<AssemblyStatus> status_tx_;
    std::shared_ptr<LabelDesk> labels_;
    SharedStationRecorder recorder_;
    std::optional<models::Battery> battery_;
    std::optional<models::OrvitPcb> pcb_;
};

}  // namespace pellion::tasks

#pragma once

// The background thread: the asynchronous runtime with the station's tasks, and the handle
// through which the window talks to it. The window itself needs only
// background_thread_handle.hpp.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "background_thread_handle.hpp"
#include "channels.hpp"
#include "companion/companion.hpp"
#include "error.hpp"
#include "reprint_queue.hpp"
#include "station_types.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"
#include "tasks/barcode_scanner.hpp"

namespace pellion {

// The background thread's join handle; `failure` is set when the thread ended with a fatal error.
struct JoinHandle {
    std::thread thread;
    std::shared_ptr<std::optional<std::string>> failure;
};

class DefaultBackgroundThreadHandle final : public BackgroundThreadHandle {
  public:
    DefaultBackgroundThreadHandle(
        std::optional<JoinHandle> join_handle, QueueSender<StopRequest> stop_tx,
        ProductSelection product_selection, BroadcastReceiver<models::OrvitPcb> pcb_rx,
        BroadcastReceiver<models::Battery> battery_rx, QueueReceiver<AssemblyStatus> status_rx,
        QueueSender<PrintRequest> print_tx, UiContextContainer ui_context,
        std::shared_ptr<ReprintQueue> reprints, SharedStationHealth health = {});
    // Without `stop`, dropping the stop sender tells the thread to end; it is not waited for.
    ~DefaultBackgroundThreadHandle() override;

    Result<void> stop() override;
    void set_product_selection(models::ProductId product) override;
    void clear_product_selection() override;
    std::optional<models::ProductId> get_product_selection() override;
    std::optional<models::OrvitPcb> receive_pcb() override;
    std::optional<models::Battery> receive_battery() override;
    std::optional<AssemblyStatus> receive_assembly_status() override;
    // Never waits: when the printer channel is full, the request queues in `reprints`.
    void print_barcode(std::string text) override;
    UiContextContainer get_ui_context_container() override;
    StationHealth get_station_health() override;

  private:
    std::optional<JoinHandle> join_handle;
    std::optional<QueueSender<StopRequest>> stop_tx;
    ProductSelection product_selection;
    BroadcastReceiver<models::OrvitPcb> pcb_rx;
    BroadcastReceiver<models::Battery> battery_rx;
    QueueReceiver<AssemblyStatus> status_rx;
    QueueSender<PrintRequest> print_tx;
    UiContextContainer ui_context;
    std::shared_ptr<ReprintQueue> reprints;
    SharedStationHealth health;
};

// Where the background tasks find their peers; the defaults are the station's fixed addresses.
struct BackgroundConfig {
    companion::Config companion;
    std::string printer_base_url = "http://127.0.0.1:631/printers/";
    std::string printer_name = "QL-800";
    tasks::BarcodeScannerConfig scanner;
    tasks::barcode_printer::BarcodePrinterConfig printer;
    tasks::barcode_printer::IppTimeouts printer_timeouts;
    // How often the print server is asked about the queue's state, at most.
    std::chrono::steady_clock::duration queue_watch_period =
        tasks::barcode_printer::kQueueWatchPeriod;
};

Result<std::unique_ptr<BackgroundThreadHandle>> spawn_background_runtime(
    BackgroundConfig config = {});

}  // namespace pellion

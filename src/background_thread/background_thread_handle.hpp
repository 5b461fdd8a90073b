#pragma once

// The window's side of the background thread: what it may ask of it, without the runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "models/label_state.hpp"
#include "models/models.hpp"
#include "models/station_health.hpp"
#include "models/station_history.hpp"
#include "models/station_sound.hpp"
#include "models/station_types.hpp"
#include "station/ui_context.hpp"

namespace pellion::background_thread {

// The window's only way to the background thread. Used on the main thread only.
class BackgroundThreadHandle {
  public:
    virtual ~BackgroundThreadHandle() = default;
    // Sends the stop request and waits until the background thread has ended.
    virtual core::Result<void> stop() = 0;
    virtual void set_product_selection(models::ProductId product) = 0;
    virtual void clear_product_selection() = 0;
    virtual std::optional<models::ProductId> get_product_selection() = 0;
    // The three receive_ operations never wait.
    virtual std::optional<models::OrvitPcb> receive_pcb() = 0;
    virtual std::optional<models::Battery> receive_battery() = 0;
    virtual std::optional<models::AssemblyStatus> receive_assembly_status() = 0;
    // Queues one label of `text`; never waits, also while the printer is busy.
    virtual void print_barcode(std::string text) = 0;
    // The same for a reprint of the assembly whose labels were the print request `labels`
    // (AssemblyStatus::Complete::labels), so that its outcome is known by that id.
    virtual void reprint_labels(models::LabelKey labels, std::string text) {
        (void)labels;
        print_barcode(std::move(text));
    }
    virtual station::UiContextContainer get_ui_context_container() = 0;
    // A copy of the peers' health as the tasks last reported it; never waits on a task.
    virtual models::StationHealth get_station_health() { return {}; }
    // After `stop`: whether work still running at shutdown was left behind (a blocking call
    // that did not return). The process must then end without running destructors beside it.
    virtual bool work_left_behind() const { return false; }
    // Labels an earlier run left unprinted, for the notice row; never waits.
    virtual models::UnprintedLabels get_unprinted_labels() { return {}; }
    // The notice row's two buttons; neither waits.
    virtual void print_unprinted_labels() {}
    virtual void dismiss_unprinted_labels() {}
    // What became of this run's label request `key` so far; never waits.
    virtual models::LabelView get_label_view(models::LabelKey key) {
        (void)key;
        return {};
    }
    // One label of an assembly on record, as "Reprint" on a row of the History tab; recorded
    // as a reprint of that assembly. Never waits.
    virtual void reprint_assembly(models::AssemblyRef assembly, std::string product_serial) {
        (void)assembly;
        print_barcode(std::move(product_serial));
    }
    // The History tab's queries run off the window's thread; a newer request supersedes a
    // running one. Neither call waits.
    virtual void request_history(models::HistoryRequest request) { (void)request; }
    // The newest result not taken yet.
    virtual std::optional<models::HistoryResult> receive_history() { return std::nullopt; }
    // The speaker button: whether the station plays its sounds, and the operator's switch.
    // Neither waits; the choice is kept for the next start off the window's thread.
    virtual bool sound_on() { return true; }
    virtual void set_sound_on(bool on) { (void)on; }
};

}  // namespace pellion::background_thread

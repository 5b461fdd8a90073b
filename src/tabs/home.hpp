#pragma once

// The home tab's state and timers: what the window has seen of the station, advanced once per
// frame from the handle's news and a given time point.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "background_thread/background_thread_handle.hpp"
#include "models/label_state.hpp"
#include "models/models.hpp"

namespace pellion::tabs {

using Clock = std::chrono::steady_clock;

// Whole seconds a completed assembly stays green before it is archived.
inline constexpr std::chrono::seconds kFreshAssemblyTime{3};
// Whole seconds after which a wrong-product notice clears the scans.
inline constexpr std::chrono::seconds kWrongProductResetTime{4};
// Whole seconds without activity after which the product selection is cleared.
inline constexpr std::chrono::seconds kIdleTimeout{180};

// The board of a `Complete` notice and the moment the window took the notice.
struct CompletedAssembly {
    models::OrvitPcb pcb;
    Clock::time_point received;
    // The key of the label request for its labels.
    models::LabelKey labels{};
    // What became of them, as the label desk last said.
    models::LabelView label{};
    // The request failed, and no reprint of it has come out whole since.
    bool labels_not_printed() const { return label_note(label) == models::kLabelsNotPrinted; }
    bool operator==(const CompletedAssembly&) const = default;
};

inline constexpr const char* kLabelsNotPrinted = models::kLabelsNotPrinted;

// The note beside an assembly's Reprint button (models::label_note): "labels not printed",
// "labels waiting: printer out of labels", …; empty when its labels are fine.
std::string assembly_note(const CompletedAssembly& assembly);

// What this frame's state paints under everything else in the tab.
struct Backdrop {
    bool old_battery = false;     // dark red
    bool fresh_assembly = false;  // dark green, over the red
    bool operator==(const Backdrop&) const = default;
};

struct Home {
    explicit Home(Clock::time_point now) : last_update(now) {}

    // Takes at most one battery, one board and one notice from the handle, in that order, and
    // runs the three timers. Never waits.
    Backdrop update(background_thread::BackgroundThreadHandle& handle, Clock::time_point now);

    // Archives the current assembly: the scans are emptied and the current assembly replaces
    // the previous one.
    void move_current_to_previous();

    // Reads what became of the labels of the assemblies on screen, by their keys.
    void read_labels(background_thread::BackgroundThreadHandle& handle);

    // Activity that re-arms the idle timeout (scans, notices, size or model clicks).
    void touch(Clock::time_point now) {
        last_update = now;
        idle_cleared = false;
    }

    std::optional<models::Battery> battery;
    std::optional<models::OrvitPcb> pcb;
    std::optional<CompletedAssembly> previous_assembly;
    std::optional<CompletedAssembly> current_assembly;
    Clock::time_point last_update;
    bool wrong_product = false;
    // The idle timeout has fired and nothing has happened since.
    bool idle_cleared = false;
    // Chosen with the family buttons; the number within the family lives in the selection.
    std::optional<models::ProductFamily> family;
    // The peers' health as read this frame.
    models::StationHealth health;
    // The last pairing's report was refused or not delivered: why. Until the next scan.
    std::optional<std::string> not_reported;
    // Labels an earlier run left unprinted, as read this frame.
    models::UnprintedLabels unprinted;
};

// The notice row's text: "2 labels not printed before the restart".
std::string unprinted_labels_text(const models::UnprintedLabels& unprinted);

// "Ring 7", "K model 1".
std::string product_text(const models::ProductId& product);

// "Wrong product: this board is K model 1, Ring 7 is selected": the product of the board's
// product serial (its code as it is when unlisted) and the selection.
std::string wrong_product_text(std::string_view product_sn,
                               const std::optional<models::ProductId>& selected);

// The word beside the check mark of a fresh assembly.
inline constexpr const char* kReported = "Reported";

// "Not reported: companion answered 500. Scan the board again."
std::string not_reported_text(std::string_view reason);

// A product serial right-aligned in 13 characters, padded on the left with underscores.
std::string shown_product_serial(std::string_view product_sn);

}  // namespace pellion::tabs

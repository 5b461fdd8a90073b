#pragma once

// The home tab's state and timers: what the window has seen of the station, advanced once per
// frame from the handle's news and a given time point.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "background_thread/background_thread_handle.hpp"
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
    // A print request for its product serial failed after it was made.
    bool labels_not_printed = false;
    bool operator==(const CompletedAssembly&) const = default;
};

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
    Backdrop update(BackgroundThreadHandle& handle, Clock::time_point now);

    // Archives the current assembly: the scans are emptied and the current assembly replaces
    // the previous one.
    void move_current_to_previous();

    // Marks the current assembly when `failure` is new and was for its product serial. A new
    // failure that comes before the assembly's notice is kept for it: the labels are asked for
    // before the notice is sent.
    void note_print_failure(const PrintFailure& failure);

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
    // The peers' health as read this frame, and the last print failure already accounted for.
    StationHealth health;
    std::uint64_t print_failures_seen = 0;
    // Labels an earlier run left unprinted, as read this frame.
    UnprintedLabels unprinted;
};

// The notice row's text: "2 labels not printed before the restart".
std::string unprinted_labels_text(const UnprintedLabels& unprinted);

// A product serial right-aligned in 13 characters, padded on the left with underscores.
std::string shown_product_serial(std::string_view product_sn);

}  // namespace pellion::tabs

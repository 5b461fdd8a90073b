#pragma once

// Types shared between the window and the background tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/models.hpp"

namespace pellion {

// Why labels are printed: for the assembly just reported, a reprint the operator asked for,
// or copies that an earlier run left unprinted.
enum class LabelPurpose { Assembly, Reprint, Recovery };

// A request to print `copies` labels of `text`.
struct PrintRequest {
    std::string text;
    std::uint32_t copies;
    // The label request's key in this run (> 0), given by the label desk when it was asked
    // for; the window learns its outcome by it.
    std::int64_t id = 0;
    LabelPurpose purpose = LabelPurpose::Assembly;
    // A reprint of the labels of the request with this key, as the window knows it (0: none).
    std::int64_t reprint_of = 0;
    bool operator==(const PrintRequest&) const = default;
};

// The assembly manager's notice to the window.
struct AssemblyStatus {
    struct Complete {
        models::OrvitPcb pcb;
        // The key of the label request for its labels.
        std::int64_t labels = 0;
        bool operator==(const Complete&) const = default;
    };
    struct WrongProduct {
        bool operator==(const WrongProduct&) const = default;
    };
    // The companion refused the report or it did not get there: the pair is dropped.
    struct NotReported {
        // "companion answered 500", "companion unreachable"
        std::string reason;
        bool operator==(const NotReported&) const = default;
    };
    std::variant<Complete, WrongProduct, NotReported> value;
    bool operator==(const AssemblyStatus&) const = default;
};

// The window's GUI context as the background sees it: it can only be asked to repaint.
class GuiContext {
  public:
    virtual ~GuiContext() = default;
    // Safe from any thread; wakes the window's event loop for a new frame.
    virtual void request_repaint() = 0;
    // Safe from any thread; the window closes as if the operator had closed it.
    virtual void request_close() {}
};

// Lock order where both are held: ProductSelectionCell first, UiContextCell second.
struct ProductSelectionCell {
    std::mutex mutex;
    std::optional<models::ProductId> value;

    std::optional<models::ProductId> get() {
        std::lock_guard lock(mutex);
        return value;
    }
};
using ProductSelection = std::shared_ptr<ProductSelectionCell>;

// The window stores its GUI context here on its first frame and takes it out again, under
// the lock, before the window is torn down: a request made under the lock never reaches a
// window that is gone.
struct UiContextCell {
    std::mutex mutex;
    std::shared_ptr<GuiContext> context;
    // The background asked for the window to close, maybe before the context was stored.
    bool close_requested = false;
};
using UiContextContainer = std::shared_ptr<UiContextCell>;

// Locks the container and asks the stored GUI context, if any, for a repaint.
inline void request_repaint(const UiContextContainer& container) {
    std::lock_guard lock(container->mutex);
    if (container->context) container->context->request_repaint();
}

// Asks the window to close: now when its context is stored, else as soon as it is.
inline void request_close(const UiContextContainer& container) {
    std::lock_guard lock(container->mutex);
    container->close_requested = true;
    if (container->context) container->context->request_close();
}

struct StopRequest {};

// Label copies an earlier run asked for and never printed, as the window's notice shows them.
struct UnprintedLabels {
    std::uint32_t copies = 0;
    // One per label request, oldest first.
    std::vector<std::string> product_serials;
    // "Print them" or "Dismiss" was clicked and the journal has not settled it yet.
    bool settling = false;
    // The print server did not say which of them it took before the restart: some may have
    // been printed.
    bool printer_unanswered = false;
    // Why the labels are still owed after "Print them" ("a recovery copy failed", "could not
    // be recorded"); empty when nothing went wrong.
    std::string note{};
    bool operator==(const UnprintedLabels&) const = default;
};

// The answer to that notice. The window calls these; none of them waits.
class LabelRecovery {
  public:
    virtual ~LabelRecovery() = default;
    virtual UnprintedLabels unprinted_labels() = 0;
    // Prints exactly the missing copies, on record as a recovery of each request; the notice
    // stays until they are on record.
    virtual void print_unprinted_labels() = 0;
    // Puts the dismissal on record; nothing is printed. The notice stays until it is.
    virtual void dismiss_unprinted_labels() = 0;
};

}  // namespace pellion

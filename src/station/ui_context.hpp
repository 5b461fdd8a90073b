#pragma once

// What ties the background to the window while both run: the window's GUI context, stored
// once the first frame has it, and the operator's product selection.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "models/models.hpp"

namespace pellion::station {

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
    // The window shows the History tab: a scanned label's product serial is looked up there.
    bool history_open = false;
    // A scanned product serial the History tab has not taken yet.
    std::optional<std::string> lookup;
};
using UiContextContainer = std::shared_ptr<UiContextCell>;

// Locks the container and asks the stored GUI context, if any, for a repaint.
inline void request_repaint(const UiContextContainer& container) {
    std::lock_guard lock(container->mutex);
    if (container->context) container->context->request_repaint();
}

// The window says whether the History tab is open.
inline void set_history_open(const UiContextContainer& container, bool open) {
    std::lock_guard lock(container->mutex);
    container->history_open = open;
    if (!open) container->lookup.reset();
}

// Hands a scanned product serial to the History tab and asks for a repaint, when the tab is
// open; false when it is not.
inline bool offer_lookup(const UiContextContainer& container, std::string serial) {
    std::lock_guard lock(container->mutex);
    if (!container->history_open) return false;
    container->lookup = std::move(serial);
    if (container->context) container->context->request_repaint();
    return true;
}

// The scanned product serial not taken yet, for the History tab.
inline std::optional<std::string> take_lookup(const UiContextContainer& container) {
    std::lock_guard lock(container->mutex);
    return std::exchange(container->lookup, std::nullopt);
}

// Asks the window to close: now when its context is stored, else as soon as it is.
inline void request_close(const UiContextContainer& container) {
    std::lock_guard lock(container->mutex);
    container->close_requested = true;
    if (container->context) container->context->request_close();
}

}  // namespace pellion::station

#pragma once

// What the label desk says of a request, made by hand for window tests.

#include <cstdint>
#include <string>

#include "models/label_state.hpp"

namespace pellion::testing {

// A request whose first copy failed: the rest were dropped.
inline models::LabelView labels_failed(std::uint32_t copies = 2) {
    models::LabelView view{.known = true};
    view.summary = {.copies = copies, .asked = copies - 1, .failed = 1};
    return view;
}

// Every copy accepted and waiting at the printer for `reason`.
inline models::LabelView labels_waiting(std::string reason, std::uint32_t copies = 2) {
    models::LabelView view{.waiting_reason = std::move(reason), .known = true};
    view.summary = {.copies = copies, .waiting = copies};
    return view;
}

inline models::LabelView labels_printed(std::uint32_t copies = 2) {
    models::LabelView view{.known = true};
    view.summary = {.copies = copies, .printed = copies};
    return view;
}

}  // namespace pellion::testing

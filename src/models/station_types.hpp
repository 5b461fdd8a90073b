#pragma once

// Types shared between the window and the background tasks.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/ids.hpp"
#include "models/models.hpp"

namespace pellion::models {

// Why labels are printed: for the assembly just reported, a reprint the operator asked for,
// or copies that an earlier run left unprinted.
enum class LabelPurpose { Assembly, Reprint, Recovery };

// A request to print `copies` labels of `text`.
struct PrintRequest {
    std::string text;
    std::uint32_t copies;
    // The label request's key in this run (> 0), given by the label desk when it was asked
    // for; the window learns its outcome by it.
    LabelKey id{};
    LabelPurpose purpose = LabelPurpose::Assembly;
    bool operator==(const PrintRequest&) const = default;
};

// The assembly manager's notice to the window.
struct AssemblyStatus {
    struct Complete {
        models::OrvitPcb pcb;
        // The key of the label request for its labels.
        LabelKey labels{};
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

}  // namespace pellion::models

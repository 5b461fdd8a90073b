#pragma once

// The record points' plain words, free of the runtime: the window's History tab reads them
// without the rest of the records.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "models/ids.hpp"

namespace pellion::models {

using RecordTime = std::chrono::system_clock::time_point;
using RecordDuration = std::chrono::steady_clock::duration;

// An assembly on record: its id within the journal file it was read from. A fresh journal after
// a damaged one numbers its assemblies anew, so the id alone never names one.
struct AssemblyRef {
    std::string journal{};
    AssemblyId id{};
    bool operator==(const AssemblyRef&) const = default;
};

// What a label request reprints or recovers, as one value: nothing (an assembly's own labels),
// the labels of this run's request on the Home tab (by its key), an assembly on record (a
// History row), or the missing copies of an earlier run's request on record.
struct ReprintOfLabels {
    LabelKey key{};
    bool operator==(const ReprintOfLabels&) const = default;
};
struct ReprintOfAssembly {
    AssemblyRef assembly{};
    bool operator==(const ReprintOfAssembly&) const = default;
};
struct RecoveryOf {
    RequestId request{};
    bool operator==(const RecoveryOf&) const = default;
};
using LabelRef = std::variant<std::monostate, ReprintOfLabels, ReprintOfAssembly, RecoveryOf>;

enum class PairingOutcome { Reported, Refused, NotDelivered, WrongProduct };

inline const char* to_string(PairingOutcome outcome) {
    switch (outcome) {
        case PairingOutcome::Reported:
            return "reported";
        case PairingOutcome::Refused:
            return "refused";
        case PairingOutcome::NotDelivered:
            return "not delivered";
        case PairingOutcome::WrongProduct:
            return "wrong product";
    }
    return "unknown";
}

}  // namespace pellion::models

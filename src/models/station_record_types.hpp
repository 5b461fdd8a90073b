#pragma once

// The record points' plain words, free of the runtime: the window's History tab reads them
// without the rest of the records.

#include <chrono>

namespace pellion::models {

using RecordTime = std::chrono::system_clock::time_point;
using RecordDuration = std::chrono::steady_clock::duration;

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

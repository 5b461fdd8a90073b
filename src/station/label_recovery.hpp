#pragma once

// The window's answer to the notice of label copies an earlier run left unprinted.

#include "models/station_types.hpp"

namespace pellion::station {

// The answer to that notice. The window calls these; none of them waits.
class LabelRecovery {
  public:
    virtual ~LabelRecovery() = default;
    virtual models::UnprintedLabels unprinted_labels() = 0;
    // Prints exactly the missing copies, on record as a recovery of each request; the notice
    // stays until they are on record.
    virtual void print_unprinted_labels() = 0;
    // Puts the dismissal on record; nothing is printed. The notice stays until it is.
    virtual void dismiss_unprinted_labels() = 0;
};

}  // namespace pellion::station

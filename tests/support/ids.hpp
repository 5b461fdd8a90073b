#pragma once

// The tests' side of the typed ids: cases name jobs by their numbers, and a failed check prints
// an id as its number.

#include <initializer_list>
#include <optional>
#include <ostream>
#include <vector>

#include "models/ids.hpp"

namespace pellion::models {

template <class Tag, class Rep>
void PrintTo(const Id<Tag, Rep>& id, std::ostream* os) {
    *os << id.value;
}

}  // namespace pellion::models

namespace pellion::testing {

// A case's job number, or none.
inline std::optional<models::JobId> job_or_none(std::optional<int> job) {
    if (!job) return std::nullopt;
    return models::JobId{*job};
}

// Jobs by their numbers, in order.
inline std::vector<models::JobId> job_ids(std::initializer_list<int> jobs) {
    std::vector<models::JobId> ids;
    for (int job : jobs) ids.push_back(models::JobId{job});
    return ids;
}

}  // namespace pellion::testing

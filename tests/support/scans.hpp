#pragma once

// The scan records tests feed the station: batteries and boards.

#include <cstdint>
#include <string>

#include "models/models.hpp"

namespace pellion::testing {

// A battery whose first letter gives its year, 'A' being 2015.
inline models::Battery battery(std::string serial) {
    const auto year = static_cast<std::int32_t>(2015 + (serial.at(0) - 'A'));
    return models::Battery{std::move(serial), year};
}
inline models::OrvitPcb board(std::string product_sn, std::string pcb = "12A34B56789") {
    return models::OrvitPcb{std::move(product_sn), models::Pcb{std::move(pcb)}};
}

// A battery of the given manufacturing year, whatever its serial says.
inline models::Battery battery_of(std::int32_t year) {
    return models::Battery{"IA12B34567", year};
}

}  // namespace pellion::testing

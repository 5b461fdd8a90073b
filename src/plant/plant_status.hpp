#pragma once

// What the shipper last knew of the plant record, and the health entry it makes.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "models/station_health.hpp"
#include "plant/pg_connection.hpp"

namespace pellion::plant {

// A backlog older than this shows the record as behind.
inline constexpr std::chrono::minutes kBehindAfter{5};

struct PlantStatus {
    enum class Link { NotKnown, Connected, Unreachable, Refused };
    Link link = Link::NotKnown;
    // Refused: why (kind_reason); Unreachable: the kind of the last failure.
    std::optional<DbErrorKind> last_kind{};
    std::string last_error{};
    std::optional<std::chrono::system_clock::time_point> last_error_time{};
    // Events not yet acknowledged by the server, over every journal file.
    std::int64_t waiting = 0;
    std::optional<std::chrono::system_clock::time_point> oldest_waiting{};
    std::uint64_t shipped_total = 0;
    std::map<DbErrorKind, std::uint64_t> errors{};
    bool operator==(const PlantStatus&) const = default;
};

// What the health line shows of the plant record: its entry's own states.
using PlantShown = models::PlantRecordHealth::State;

// The entry's state: refused and unreachable are red whatever waits; a backlog whose oldest
// event waits longer than kBehindAfter is amber; otherwise ready (shipped or shipping).
PlantShown shown_state(const PlantStatus& status, std::chrono::system_clock::time_point now);
// "Plant record ready", "Plant record behind (1,234 waiting)", "Plant record unreachable",
// "Plant record refused (permission denied)".
std::string entry_text(const PlantStatus& status, std::chrono::system_clock::time_point now);
// The hover: the oldest waiting event's age and the last error.
std::string entry_detail(const PlantStatus& status, std::chrono::system_clock::time_point now);
// The health line's entry.
models::PlantRecordHealth health_entry(const PlantStatus& status,
                                       std::chrono::system_clock::time_point now);
// 1234 as "1,234".
std::string with_thousands(std::int64_t n);

}  // namespace pellion::plant

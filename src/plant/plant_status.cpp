#include "plant/plant_status.hpp"

#include <fmt/format.h>

namespace pellion::plant {

PlantShown shown_state(const PlantStatus& s, std::chrono::system_clock::time_point now) {
    switch (s.link) {
        case PlantStatus::Link::Refused:
            return PlantShown::Refused;
        case PlantStatus::Link::Unreachable:
            return PlantShown::Unreachable;
        case PlantStatus::Link::NotKnown:
            if (s.waiting == 0) return PlantShown::Unknown;
            break;
        case PlantStatus::Link::Connected:
            break;
    }
    if (s.waiting > 0 && s.oldest_waiting && now - *s.oldest_waiting > kBehindAfter) {
        return PlantShown::Behind;
    }
    return s.link == PlantStatus::Link::Connected ? PlantShown::Ready : PlantShown::Unknown;
}

std::string with_thousands(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

std::string entry_text(const PlantStatus& s, std::chrono::system_clock::time_point now) {
    switch (shown_state(s, now)) {
        case PlantShown::Ready:
            return "Plant record ready";
        case PlantShown::Behind:
            return "Plant record behind (" + with_thousands(s.waiting) + " waiting)";
        case PlantShown::Unreachable:
            return "Plant record unreachable";
        case PlantShown::Refused:
            return "Plant record refused (" +
                   std::string(kind_reason(s.last_kind.value_or(DbErrorKind::Other))) + ")";
        case PlantShown::Unknown:
            break;
    }
    return "Plant record";
}

namespace {
std::string age_text(std::chrono::system_clock::duration d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (secs < 120) return fmt::format("{} s", secs);
    if (secs < 2 * 3600) return fmt::format("{} min", secs / 60);
    if (secs < 2 * 86400) return fmt::format("{} h", secs / 3600);
    return fmt::format("{} days", secs / 86400);
}
}  // namespace

std::string entry_detail(const PlantStatus& s, std::chrono::system_clock::time_point now) {
    std::string out;
    if (s.waiting > 0 && s.oldest_waiting) {
        out = fmt::format("{} events waiting, the oldest for {}", with_thousands(s.waiting),
                          age_text(now - *s.oldest_waiting));
    } else {
        out = "Every event shipped";
    }
    if (!s.last_error.empty()) out += "\nLast error: " + s.last_error;
    return out;
}

models::PlantRecordHealth health_entry(const PlantStatus& s,
                                       std::chrono::system_clock::time_point now) {
    return {shown_state(s, now), entry_text(s, now), entry_detail(s, now)};
}

}  // namespace pellion::plant

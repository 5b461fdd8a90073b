#pragma once

// The station's ids as types of their own: a label request's key in this run, its row id in
// the journal, the print server's job id and an assembly's id in its journal are all integers,
// and each passed where another belongs was a fault that compiled. An id converts from and to
// its integer only where it meets the outside (SQL, IPP attributes, event bodies, figures), by
// `Id{n}` and `.value`.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

namespace pellion::models {

template <class Tag, class Rep>
struct Id {
    using rep_type = Rep;

    Rep value{};

    constexpr Id() = default;
    constexpr explicit Id(Rep v) : value(v) {}

    // 0 is no id: no job, no key, no request, no assembly.
    constexpr explicit operator bool() const { return value != 0; }
    constexpr auto operator<=>(const Id&) const = default;
};

// A label request's key in this run (> 0), given by the label desk.
using LabelKey = Id<struct LabelKeyTag, std::int64_t>;
// A label request's row id in the journal (> 0), of this run or an earlier one; a recovery
// names its original by it.
using RequestId = Id<struct RequestIdTag, std::int64_t>;
// A job's id at the print server (> 0).
using JobId = Id<struct JobIdTag, int>;
// An assembly's row id in one journal file; only with the file's id (AssemblyRef) does it name
// one assembly.
using AssemblyId = Id<struct AssemblyIdTag, std::int64_t>;

// A run of the station (from its start to its end) in one journal file; a label request names
// the run that asked for it, so a later run knows which requests are an earlier run's.
using RunId = Id<struct RunIdTag, std::int64_t>;

// An event's body holds an id as its bare number (nlohmann::json finds these by ADL, so the
// body's text stays as it was and models needs no JSON library).
template <class Json, class Tag, class Rep>
void to_json(Json& json, const Id<Tag, Rep>& id) {
    json = id.value;
}
template <class Json, class Tag, class Rep>
void from_json(const Json& json, Id<Tag, Rep>& id) {
    id.value = json.template get<Rep>();
}

}  // namespace pellion::models

template <class Tag, class Rep>
struct std::hash<pellion::models::Id<Tag, Rep>> {
    std::size_t operator()(const pellion::models::Id<Tag, Rep>& id) const noexcept {
        return std::hash<Rep>{}(id.value);
    }
};

// An id prints as its number, so log lines read as they always have.
template <class Tag, class Rep>
struct fmt::formatter<pellion::models::Id<Tag, Rep>> : fmt::formatter<Rep> {
    template <class FormatContext>
    auto format(const pellion::models::Id<Tag, Rep>& id, FormatContext& ctx) const {
        return fmt::formatter<Rep>::format(id.value, ctx);
    }
};

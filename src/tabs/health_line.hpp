#pragma once

// The health line in the tab bar row: one entry per peer, a coloured marker and its state in
// words, with the last error on hover.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "models/station_health.hpp"

namespace pellion::tabs {

inline constexpr ImU32 kHealthReady = IM_COL32(40, 180, 60, 255);
inline constexpr ImU32 kHealthFault = IM_COL32(220, 40, 40, 255);
inline constexpr ImU32 kHealthUnknown = IM_COL32(128, 128, 128, 255);
// A peer that has not answered for a while: not a fault yet.
inline constexpr ImU32 kHealthSlow = IM_COL32(230, 160, 0, 255);

struct HealthEntry {
    std::string text;     // "Scanner ready"
    ImU32 marker;         // kHealthReady, kHealthFault, kHealthSlow or kHealthUnknown
    std::string tooltip;  // the last error and when it happened
    bool operator==(const HealthEntry&) const = default;
};

// Scanner, printer, companion and journal, then the plant record where there is one, in the
// order they are drawn. A peer not answering counts its seconds up to `now`.
std::vector<HealthEntry> health_entries(
    const models::StationHealth& health,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The font size the entries are drawn at: `font_size`, or smaller so that they fit in `width`.
float health_line_font_size(const std::vector<HealthEntry>& entries, ImFont* font, float font_size,
                            float width);

// The speaker button at the line's right end, as drawn.
struct SpeakerButton {
    ImVec2 min{}, max{};
    bool clicked = false;
};

// Draws the entries right-aligned in the row from `min` to `max` (the tab bar right of its last
// tab) in `font` (the current font when null), and the hovered entry's tooltip. With
// `sound_on`, a speaker button at the right end shows it (waves, or a cross when silenced).
SpeakerButton draw_health_line(
    const models::StationHealth& health, ImVec2 min, ImVec2 max, ImFont* font = nullptr,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
    std::optional<bool> sound_on = std::nullopt);

// The speaker drawn with shapes into `draw`, in a square of side `size` at `min`.
void draw_speaker(ImDrawList* draw, ImVec2 min, float size, bool on, ImU32 colour);

}  // namespace pellion::tabs

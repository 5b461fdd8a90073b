#include "tabs/health_line.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace pellion::tabs {
namespace {

// Sizes relative to the font size.
constexpr float kMarkerDiameter = 0.5f;
constexpr float kMarkerGap = 0.3f;
constexpr float kEntryGap = 1.0f;
// Below this fraction of the window's text size the line would not be read from a metre away.
constexpr float kSmallestFraction = 0.5f;

HealthEntry entry(const char* peer, const PeerHealth& health,
                  std::chrono::steady_clock::time_point now) {
    const PeerState state = shown_state(health);
    std::string word(state_word(state));
    ImU32 marker = kHealthFault;
    switch (state) {
        case PeerState::Unknown:
            marker = kHealthUnknown;
            break;
        case PeerState::Ready:
            marker = kHealthReady;
            break;
        case PeerState::Refusing:
            word = fmt::format("refusing ({})", health.refused_status);
            break;
        case PeerState::NotAnswering: {
            const auto waited = health.outstanding_since ? now - *health.outstanding_since
                                                         : std::chrono::steady_clock::duration{};
            word = fmt::format("not answering ({} s)",
                               std::chrono::duration_cast<std::chrono::seconds>(waited).count());
            marker = kHealthSlow;
            break;
        }
        case PeerState::Missing:
        case PeerState::Failing:
        case PeerState::Offline:
        case PeerState::Unreachable:
            break;
    }
    std::string tooltip = "No error so far";
    if (health.error_time) {
        const std::time_t t = std::chrono::system_clock::to_time_t(*health.error_time);
        tooltip = fmt::format("{}\n{:%Y-%m-%d %H:%M:%S}", health.error, fmt::localtime(t));
    }
    return {fmt::format("{} {}", peer, word), marker, std::move(tooltip)};
}

float line_width(const std::array<HealthEntry, 4>& entries, ImFont* font, float size) {
    float width = 0;
    for (const HealthEntry& e : entries) {
        width += (kMarkerDiameter + kMarkerGap) * size +
                 font->CalcTextSizeA(size, FLT_MAX, 0.0f, e.text.c_str()).x;
    }
    return width + kEntryGap * size * static_cast<float>(entries.size() - 1);
}

}  // namespace

std::array<HealthEntry, 4> health_entries(const StationHealth& health,
                                          std::chrono::steady_clock::time_point now) {
    return {entry("Scanner", health.scanner, now), entry("Printer", health.printer, now),
            entry("Companion", health.companion, now), entry("Journal", health.journal, now)};
}

float health_line_font_size(const std::array<HealthEntry, 4>& entries, ImFont* font,
                            float font_size, float width) {
    const float full = line_width(entries, font, font_size);
    if (full <= width || full <= 0) return font_size;
    // Text widths scale with the size, so one step gives the size that fits.
    return std::max(font_size * width / full, font_size * kSmallestFraction);
}

void draw_health_line(const StationHealth& health, ImVec2 min, ImVec2 max, ImFont* font,
                      std::chrono::steady_clock::time_point now) {
    if (!font) font = ImGui::GetFont();
    const auto entries = health_entries(health, now);
    const float size = health_line_font_size(entries, font, ImGui::GetFontSize(), max.x - min.x);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float centre_y = (min.y + max.y) / 2.0f;
    float x = max.x - line_width(entries, font, size);
    for (const HealthEntry& e : entries) {
        const float start = x;
        const float radius = kMarkerDiameter * size / 2.0f;
        draw->AddCircleFilled(ImVec2(x + radius, centre_y), radius, e.marker);
        x += (kMarkerDiameter + kMarkerGap) * size;
        const ImVec2 text = font->CalcTextSizeA(size, FLT_MAX, 0.0f, e.text.c_str());
        draw->AddText(font, size, ImVec2(x, centre_y - text.y / 2.0f),
                      ImGui::GetColorU32(ImGuiCol_Text), e.text.c_str());
        x += text.x;
        if (ImGui::IsMouseHoveringRect(ImVec2(start, min.y), ImVec2(x, max.y)) &&
            ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows)) {
            ImGui::BeginTooltip();
            ImGui::TextUnformatted(e.tooltip.c_str());
            ImGui::EndTooltip();
        }
        x += kEntryGap * size;
    }
}

}  // namespace pellion::tabs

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

HealthEntry entry(const char* peer, const models::PeerHealth& health,
                  std::chrono::steady_clock::time_point now) {
    const models::PeerState state = shown_state(health);
    std::string word(models::state_word(state));
    ImU32 marker = kHealthFault;
    switch (state) {
        case models::PeerState::Unknown:
            marker = kHealthUnknown;
            break;
        case models::PeerState::Ready:
            marker = kHealthReady;
            break;
        case models::PeerState::Refusing:
            word = fmt::format("refusing ({})", health.refused_status);
            break;
        case models::PeerState::NotAnswering: {
            const auto waited = health.outstanding_since ? now - *health.outstanding_since
                                                         : std::chrono::steady_clock::duration{};
            word = fmt::format("not answering ({} s)",
                               std::chrono::duration_cast<std::chrono::seconds>(waited).count());
            marker = kHealthSlow;
            break;
        }
        case models::PeerState::BadSetting:
            return {fmt::format("{}: bad setting {}", peer, health.setting), kHealthFault,
                    health.error};
        case models::PeerState::OutOfLabels:
        case models::PeerState::Jammed:
        case models::PeerState::CoverOpen:
        case models::PeerState::Fault:
            word = models::printer_condition_text(health);
            break;
        case models::PeerState::Warning:
            word = models::printer_condition_text(health);
            marker = kHealthSlow;
            break;
        case models::PeerState::Missing:
        case models::PeerState::Failing:
        case models::PeerState::Offline:
        case models::PeerState::Unreachable:
            break;
    }
    std::string tooltip = "No error so far";
    if (health.error_time) {
        const std::time_t t = std::chrono::system_clock::to_time_t(*health.error_time);
        tooltip = fmt::format("{}\n{:%Y-%m-%d %H:%M:%S}", health.error, fmt::localtime(t));
    }
    return {fmt::format("{} {}", peer, word), marker, std::move(tooltip)};
}

HealthEntry plant_entry(const models::PlantRecordHealth& plant) {
    using State = models::PlantRecordHealth::State;
    ImU32 marker = kHealthUnknown;
    switch (plant.state) {
        case State::Ready:
            marker = kHealthReady;
            break;
        case State::Behind:
            marker = kHealthSlow;
            break;
        case State::Unreachable:
        case State::Refused:
            marker = kHealthFault;
            break;
        case State::Unknown:
            break;
    }
    return {plant.text.empty() ? std::string("Plant record") : plant.text, marker, plant.detail};
}

float line_width(const std::vector<HealthEntry>& entries, ImFont* font, float size) {
    float width = 0;
    for (const HealthEntry& e : entries) {
        width += (kMarkerDiameter + kMarkerGap) * size +
                 font->CalcTextSizeA(size, FLT_MAX, 0.0f, e.text.c_str()).x;
    }
    return width + kEntryGap * size * static_cast<float>(entries.size() - 1);
}

}  // namespace

std::vector<HealthEntry> health_entries(const models::StationHealth& health,
                                        std::chrono::steady_clock::time_point now) {
    std::vector<HealthEntry> entries{
        entry("Scanner", health.scanner, now), entry("Printer", health.printer, now),
        entry("Companion", health.companion, now), entry("Journal", health.journal, now)};
    if (health.plant) entries.push_back(plant_entry(*health.plant));
    return entries;
}

float health_line_font_size(const std::vector<HealthEntry>& entries, ImFont* font, float font_size,
                            float width) {
    const float full = line_width(entries, font, font_size);
    if (full <= width || full <= 0) return font_size;
    // Text widths scale with the size, so one step gives the size that fits.
    return std::max(font_size * width / full, font_size * kSmallestFraction);
}

void draw_speaker(ImDrawList* draw, ImVec2 min, float size, bool on, ImU32 colour) {
    const float cy = min.y + size / 2.0f;
    // Points are fractions of size, with x from the left edge and y from the vertical centre,
    // negative upwards, so the whole drawing scales with the square.
    auto at = [&](float x, float y) { return ImVec2(min.x + x * size, cy + y * size); };
    draw->AddRectFilled(at(0.05f, -0.16f), at(0.27f, 0.16f), colour);
    draw->AddQuadFilled(at(0.27f, -0.16f), at(0.52f, -0.38f), at(0.52f, 0.38f), at(0.27f, 0.16f),
                        colour);
    const float thickness = std::max(1.0f, size * 0.07f);
    if (on) {
        // Two sound waves, each an arc of 0.8 radians to either side of straight right, centred on
        // the mouth of the speaker.
        for (const float radius : {0.18f, 0.34f}) {
            draw->PathArcTo(at(0.52f, 0.0f), radius * size, -0.8f, 0.8f, 12);
            draw->PathStroke(colour, 0, thickness);
        }
    } else {
        // The cross has the fault colour whatever `colour` is, so that a silenced station stands
        // out.
        draw->AddLine(at(0.64f, -0.2f), at(0.96f, 0.2f), kHealthFault, thickness * 1.3f);
        draw->AddLine(at(0.64f, 0.2f), at(0.96f, -0.2f), kHealthFault, thickness * 1.3f);
    }
}

SpeakerButton draw_health_line(const models::StationHealth& health, ImVec2 min, ImVec2 max,
                               ImFont* font, std::chrono::steady_clock::time_point now,
                               std::optional<bool> sound_on) {
    if (!font) font = ImGui::GetFont();
    const auto entries = health_entries(health, now);
    SpeakerButton speaker;
    if (sound_on) {
        // A square as high as the text, a gap before it.
        const float side = ImGui::GetFontSize() * 1.2f;
        const float centre = (min.y + max.y) / 2.0f;
        speaker.min = ImVec2(max.x - side, centre - side / 2.0f);
        speaker.max = ImVec2(max.x, centre + side / 2.0f);
        const ImVec2 cursor = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(speaker.min);
        speaker.clicked = ImGui::InvisibleButton("##sound", ImVec2(side, side));
        const bool hovered = ImGui::IsItemHovered();
        ImGui::SetCursorScreenPos(cursor);
        if (hovered) {
            ImGui::GetWindowDrawList()->AddRectFilled(
                speaker.min, speaker.max, ImGui::GetColorU32(ImGuiCol_ButtonHovered), side * 0.15f);
            ImGui::SetTooltip("%s", *sound_on ? "Sound on: click to silence the station"
                                              : "Sound off: click to hear the station again");
        }
        draw_speaker(ImGui::GetWindowDrawList(), speaker.min, side, *sound_on,
                     ImGui::GetColorU32(ImGuiCol_Text));
        max.x -= side + kEntryGap * ImGui::GetFontSize();
    }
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
    return speaker;
}

}  // namespace pellion::tabs

#include "tabs/history_view.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

namespace pellion::tabs {
namespace {

constexpr const char* kWaiting = "\u2026";
// In points.
constexpr float kSpace = 10.0f;
constexpr float kFindWidth = 320.0f;

// The reprint button first, then what says what went wrong and the serials it was searched
// for: on the window's 900 points all of them are in view at any scale; the product's name and
// the battery may scroll.
constexpr const char* kColumns[] = {"",        "Time",    "Report",     "Labels", "Product S/N",
                                    "PCB S/N", "Product", "Battery S/N"};
constexpr int kReportColumn = 2;
constexpr int kLabelsColumn = 3;
constexpr int kProductSerialColumn = 4;
constexpr int kBoardColumn = 5;

// ImGui's item rectangle belongs to the last submitted item, so this has to be called right after
// the widget it names, before another one is drawn.
void report(const ItemObserver& observer, std::string_view name) {
    if (observer) observer(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void draw_counts(const History& history) {
    if (!history.today) {
        ImGui::TextUnformatted(history.error.empty() ? kWaiting : "");
        return;
    }
    if (history.shift) {
        ImGui::TextWrapped("Shift %s: %s", shift_text(history.shift_range).c_str(),
                           models::counts_text(*history.shift).c_str());
    } else {
        // The only way to counts of the day without the shift's.
        ImGui::TextWrapped("Shift: bad setting PELLION_SHIFTS");
    }
    ImGui::TextWrapped("Today: %s", models::counts_text(*history.today).c_str());
}

void draw_find(History& history, background_thread::BackgroundThreadHandle& handle, float scale,
               const ItemObserver& observer) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Find");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(kFindWidth * scale);
    if (ImGui::InputTextWithHint("##find", "part of a serial", history.field,
                                 sizeof history.field)) {
        history.set_filter(handle, history.field);
    }
    report(observer, "history:find");
    if (history.waiting()) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", kWaiting);
    }
    if (!history.found.empty() && history.found == history.filter) {
        ImGui::SameLine();
        ImGui::TextUnformatted("Scanned label");
        report(observer, "history:scanned");
    }
    if (!history.error.empty()) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, kNoteRed);
        ImGui::TextUnformatted(history.error.c_str());
        ImGui::PopStyleColor();
    }
}

void draw_row(History& history, background_thread::BackgroundThreadHandle& handle,
              std::size_t index, models::RecordTime now, const ItemObserver& observer) {
    ImGui::TableNextRow();
    const models::HistoryRow* row = history.row(index);
    if (!row) {
        ImGui::TableSetColumnIndex(0);
        ImGui::TextDisabled("%s", kWaiting);
        return;
    }
    const bool found = history.is_found(*row);
    if (found) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, kFoundRow);
    if (models::has_problem(*row, now))
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg1, kProblemRow);
    const std::string cells[] = {row_time_text(row->time, history.counts_now),
                                 models::report_text(*row),
                                 models::labels_text(*row, now),
                                 row->product_serial,
                                 row->board,
                                 models::product_name(row->product),
                                 row->battery.value_or("")};
    ImGui::TableSetColumnIndex(0);
    ImGui::PushID(static_cast<int>(index));
    // Labels exist only for assemblies the companion took.
    if (row->outcome == models::PairingOutcome::Reported) {
        if (ImGui::SmallButton("Reprint")) history.reprint(handle, *row);
        report(observer, fmt::format("history:reprint:{}", index));
    }
    ImGui::PopID();
    for (int column = 0; column < static_cast<int>(std::size(cells)); ++column) {
        ImGui::TableSetColumnIndex(column + 1);
        ImGui::TextUnformatted(cells[column].c_str());
        switch (column + 1) {
            case kReportColumn:
                report(observer, fmt::format("history:report:{}", index));
                if (!row->error.empty() && ImGui::IsItemHovered())
                    ImGui::SetTooltip("%s", row->error.c_str());
                break;
            case kLabelsColumn:
                report(observer, fmt::format("history:labels:{}", index));
                if (ImGui::IsItemHovered()) {
                    const std::string detail = models::labels_detail(*row, now);
                    if (!detail.empty()) ImGui::SetTooltip("%s", detail.c_str());
                }
                break;
            case kProductSerialColumn:
                report(observer, fmt::format("history:product-sn:{}", index));
                if (found) report(observer, fmt::format("history:found:{}", index));
                break;
            case kBoardColumn:
                report(observer, fmt::format("history:board:{}", index));
                break;
            default:
                break;
        }
    }
}

void draw_list(History& history, background_thread::BackgroundThreadHandle& handle,
               models::RecordTime now, const ItemObserver& observer) {
    constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY |
                                       ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV |
                                       ImGuiTableFlags_SizingFixedFit;
    if (!ImGui::BeginTable("##assemblies", static_cast<int>(std::size(kColumns)), kFlags,
                           ImVec2(0.0f, ImGui::GetContentRegionAvail().y)))
        return;
    ImGui::TableSetupScrollFreeze(0, 1);
    for (const char* name : kColumns) ImGui::TableSetupColumn(name);
    ImGui::TableHeadersRow();

    const std::size_t count = history.row_count();
    // The clipper's first step may draw row 0 only to measure it: the rows on screen are the
    // widest step.
    std::size_t first = 0;
    std::size_t end = 0;
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max())));
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
            draw_row(history, handle, static_cast<std::size_t>(i), now, observer);
        const auto step_first = static_cast<std::size_t>(clipper.DisplayStart);
        const auto step_end = static_cast<std::size_t>(clipper.DisplayEnd);
        if (step_end - step_first > end - first) {
            first = step_first;
            end = step_end;
        }
    }
    ImGui::EndTable();
    if (first < end) history.want_rows(handle, first, end);
}

}  // namespace

void draw_history(History& history, background_thread::BackgroundThreadHandle& handle,
                  models::RecordTime now, float scale, const ItemObserver& observer) {
    history.take(handle);
    draw_counts(history);
    ImGui::Dummy(ImVec2(0.0f, kSpace * scale - ImGui::GetStyle().ItemSpacing.y));
    draw_find(history, handle, scale, observer);
    draw_list(history, handle, now, observer);
}

}  // namespace pellion::tabs

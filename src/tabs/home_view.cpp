#define IMGUI_DEFINE_MATH_OPERATORS
#include "tabs/home_view.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui_internal.h>

namespace pellion::tabs {
namespace {

using models::ProductFamily;
using models::ProductId;

// In points.
constexpr float kFrameMargin = 3.0f;
constexpr float kSpace = 10.0f;
const ImVec2 kSizeButtonMinimum{50.0f, 40.0f};
constexpr std::uint8_t kFirstRingSize = 5;
constexpr std::uint8_t kLastRingSize = 14;
// Size 5 is listed but not built at this station.
constexpr std::uint8_t kDisabledRingSize = 5;
constexpr const char* kBadBatteryWarning = " ***BAD*** DO NOT USE";
// The fresh assembly's check mark: its square and its stroke.
constexpr float kCheckMarkSize = 72.0f;
constexpr float kCheckMarkStroke = 9.0f;

// A selected button keeps its pressed colour.
class SelectedLook {
  public:
    // The number of pushed colours is kept so that the destructor pops exactly as many, and none
    // for an unselected button. An unequal count would leave ImGui's style stack unbalanced for
    // what follows.
    explicit SelectedLook(bool selected) : pushed_(selected ? 2 : 0) {
        if (!selected) return;
        const ImVec4 active = ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive);
        ImGui::PushStyleColor(ImGuiCol_Button, active);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, active);
    }
    ~SelectedLook() { ImGui::PopStyleColor(pushed_); }
    SelectedLook(const SelectedLook&) = delete;
    SelectedLook& operator=(const SelectedLook&) = delete;

  private:
    int pushed_;
};

// Reads the rectangle of the last submitted item, so it belongs directly after its widget. Drawing
// straight into a draw list in between does no harm, as that submits no item.
void report(const ItemObserver& observer, std::string_view name) {
    if (observer) observer(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

// A gap of `height` pixels on top of the usual spacing between two rows.
void add_space(float height) {
    // The dummy's own item spacing supplies part of the gap: for 10 pixels with a spacing of 4 it
    // is 6 high. When the spacing alone exceeds the wanted height, the result is held at zero.
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y)));
}

void fill(ImVec2 min, ImVec2 max, ImU32 colour) {
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    // The area includes the window padding, which the window's own clip rectangle leaves out.
    draw_list->PushClipRect(min, max, false);
    draw_list->AddRectFilled(min, max, colour);
    draw_list->PopClipRect();
}

ImVec2 badge_padding(float scale) {
    return {6.0f * scale, 2.0f * scale};
}

ImVec2 badge_size(const char* text, float scale) {
    // Padding counts on both sides: at scale 1 a text of 80 by 13 pixels gives a badge of 92 by
    // 17.
    return ImGui::CalcTextSize(text) + badge_padding(scale) * 2.0f;
}

// A note the operator must not miss, laid out as one text item.
void draw_badge(const char* text, float scale) {
    const ImVec2 padding = badge_padding(scale);
    const ImVec2 size = badge_size(text, scale);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const float rounding = 4.0f * scale;
    draw_list->AddRectFilled(at, at + size, kBadgeFill, rounding);
    // The outline stays at least one pixel thick when the scale is below 1.
    draw_list->AddRect(at, at + size, kBadgeText, rounding, 0, std::max(1.0f, scale));
    draw_list->AddText(at + padding, kBadgeText, text);
    // Drawn directly, so handed to ImGui's text log (copy, capture) as a text item would be.
    const ImVec2 text_at = at + padding;
    ImGui::LogRenderedText(&text_at, text);
    // The shapes above take no part in ImGui's layout. This item of the same size moves the cursor
    // past them and gives a following report or hover test its rectangle.
    ImGui::Dummy(size);
}

bool picture_button(ImageSource& images, std::string_view uri, std::string_view name, bool selected,
                    float scale, const ItemObserver& observer) {
    // The name goes into the id, so buttons stay distinct even if they show the same texture. Both
    // ends are passed because a string_view need not be null-terminated.
    ImGui::PushID(name.data(), name.data() + name.size());
    bool clicked = false;
    {
        // Limited to the inner block, so the colours are popped as soon as the button is drawn.
        SelectedLook look(selected);
        clicked = ImGui::ImageButton(images.texture(uri),
                                     ImVec2(kPictureSize * scale, kPictureSize * scale));
    }
    report(observer, name);
    ImGui::PopID();
    return clicked;
}

// "Ring" over the size, each line centred.
bool ring_size_button(std::uint8_t ring_size, bool selected, float scale,
                      const ItemObserver& observer) {
    const std::string number = std::to_string(ring_size);
    const std::string id = fmt::format("##ring-size-{}", ring_size);
    const ImVec2 word = ImGui::CalcTextSize("Ring");
    const ImVec2 digits = ImGui::CalcTextSize(number.c_str());
    // The two lines are stacked, so the box is as wide as the wider one and as high as both
    // together.
    const ImVec2 text{std::max(word.x, digits.x), word.y + digits.y};
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    // Grows with the font but never below the scaled minimum. At scale 1 with padding 4 by 3, a
    // text box of 28 by 26 would need 36 by 32, so the minimum of 50 by 40 applies.
    const ImVec2 button{std::max(text.x + 2.0f * padding.x, kSizeButtonMinimum.x * scale),
                        std::max(text.y + 2.0f * padding.y, kSizeButtonMinimum.y * scale)};

    ImGui::BeginDisabled(ring_size == kDisabledRingSize);
    bool clicked = false;
    {
        SelectedLook look(selected);
        // The visible label is empty because everything after "##" is id only; the two lines are
        // drawn by hand over the button afterwards.
        clicked = ImGui::Button(id.c_str(), button);
    }
    report(observer, fmt::format("size:{}", ring_size));
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Half the spare height goes above the text: with a button 40 high and text 26 high, the first
    // line starts 7 pixels below the top edge. Each line is then centred by its own width.
    const float top = min.y + (max.y - min.y - text.y) * 0.5f;
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);  // dimmed while disabled
    draw_list->AddText(ImVec2(min.x + (max.x - min.x - word.x) * 0.5f, top), colour, "Ring");
    draw_list->AddText(ImVec2(min.x + (max.x - min.x - digits.x) * 0.5f, top + word.y), colour,
                       number.c_str());
    // Closed only after the text colour was read, since the disabled state is what dims it.
    ImGui::EndDisabled();
    return clicked;
}

void draw_selection_content(Home& home, background_thread::BackgroundThreadHandle& handle,
                            ImageSource& images, Clock::time_point now, float scale,
                            const ItemObserver& observer) {
    ImGui::TextUnformatted("Product Selection");

    // Changing the family drops the product; it is not activity for the idle timeout.
    const auto family_button = [&](models::ProductFamily family, std::string_view uri,
                                   std::string_view name) {
        if (picture_button(images, uri, name, home.family == family, scale, observer) &&
            home.family != family) {
            home.family = family;
            handle.clear_product_selection();
        }
    };
    family_button(models::ProductFamily::Ring, kRingPicture, "family:Ring");
    ImGui::SameLine();
    family_button(models::ProductFamily::K, kUsbDrivePicture, "family:K");

    if (home.family == models::ProductFamily::Ring) {
        add_space(kSpace * scale);
        const auto selection = handle.get_product_selection();
        for (std::uint8_t size = kFirstRingSize; size <= kLastRingSize; ++size) {
            if (size != kFirstRingSize) ImGui::SameLine();
            const models::ProductId product = models::ProductId::ring(size);
            if (ring_size_button(size, selection == product, scale, observer)) {
                home.touch(now);
                handle.set_product_selection(product);
            }
        }
    } else if (home.family == models::ProductFamily::K) {
        add_space(kSpace * scale);
        const auto selection = handle.get_product_selection();
        static constexpr std::string_view kModelPictures[] = {
            kNoBatteryPicture, kSmallBatteryPicture, kBatteryPicture};
        for (std::uint8_t model = 0; model < std::size(kModelPictures); ++model) {
            if (model != 0) ImGui::SameLine();
            const models::ProductId product = models::ProductId::k(model);
            if (picture_button(images, kModelPictures[model], fmt::format("model:{}", model),
                               selection == product, scale, observer)) {
                home.touch(now);
                handle.set_product_selection(product);
            }
        }
    }
}

// The selection inside a frame with a small margin, filled dark red during a wrong product.
void draw_selection(Home& home, background_thread::BackgroundThreadHandle& handle,
                    ImageSource& images, Clock::time_point now, float scale,
                    const ItemObserver& observer) {
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImVec2 margin{kFrameMargin * scale, kFrameMargin * scale};
    const ImVec2 frame_min = ImGui::GetCursorScreenPos();
    // The fill's size is known only after the content, so it goes on a channel beneath it. A
    // splitter of our own leaves any split of the caller's alone.
    ImDrawListSplitter splitter;
    splitter.Split(draw_list, 2);
    splitter.SetCurrentChannel(draw_list, 1);
    ImGui::SetCursorScreenPos(frame_min + margin);
    ImGui::BeginGroup();
    draw_selection_content(home, handle, images, now, scale, observer);
    ImGui::EndGroup();
    const ImVec2 frame_max = ImGui::GetItemRectMax() + margin;
    splitter.SetCurrentChannel(draw_list, 0);
    if (home.wrong_product) draw_list->AddRectFilled(frame_min, frame_max, kDarkRed);
    splitter.Merge(draw_list);
    ImGui::SetCursorScreenPos(ImVec2(frame_min.x, frame_max.y));
    ImGui::Dummy(ImVec2(frame_max.x - frame_min.x, 0.0f));
}

// A large check mark drawn as lines (no font has to hold it) and the word beside it, right
// of the serials from `top` down: the fresh assembly's green says so in words too.
void draw_reported(float top, float scale, const ItemObserver& observer) {
    const ImVec2 corner = ImGui::GetWindowPos() + ImGui::GetWindowContentRegionMax();
    const float size = kCheckMarkSize * scale;
    const float space = kSpace * scale;
    const ImVec2 word = ImGui::CalcTextSize(kReported);
    const ImVec2 box_min(corner.x - 2.0f * space - size, top);
    const ImVec2 word_at(box_min.x - space - word.x, top + (size - word.y) * 0.5f);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImVec2 points[] = {box_min + ImVec2(0.12f, 0.55f) * size,
                             box_min + ImVec2(0.40f, 0.82f) * size,
                             box_min + ImVec2(0.90f, 0.18f) * size};
    draw_list->AddPolyline(points, 3, kBadgeText, ImDrawFlags_None, kCheckMarkStroke * scale);
    draw_list->AddText(word_at, kBadgeText, kReported);
    ImGui::LogRenderedText(&word_at, kReported);
    if (observer) observer("note:reported", ImVec2(word_at.x, top), box_min + ImVec2(size, size));
}

void draw_serials(Home& home, background_thread::BackgroundThreadHandle& handle,
                  const Backdrop& backdrop, float scale, const ItemObserver& observer) {
    const auto selection = handle.get_product_selection();
    if (!selection) return;
    add_space(kSpace * scale);
    const float serials_top = ImGui::GetCursorScreenPos().y;

    ImGui::TextUnformatted("Orvit S/N: ");
    if (home.pcb) {
        ImGui::SameLine();
        const std::string shown = shown_product_serial(home.pcb->product_sn);
        if (home.wrong_product) {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            ImGui::GetWindowDrawList()->AddRectFilled(at, at + ImGui::CalcTextSize(shown.c_str()),
                                                      kDarkRed);
        }
        ImGui::TextUnformatted(shown.c_str());
    }

    ImGui::TextUnformatted("PCB S/N: ");
    if (home.pcb) {
        ImGui::SameLine();
        ImGui::TextUnformatted(home.pcb->pcb_sn.ser.c_str());
    }

    if (home.family == models::ProductFamily::Ring) {
        ImGui::TextUnformatted("Battery S/N: ");
        if (home.battery) {
            ImGui::SameLine();
            ImGui::TextUnformatted(home.battery->display().c_str());
            if (home.battery->is_outdated()) {
                ImGui::SameLine();
                ImGui::TextUnformatted(kBadBatteryWarning);
                report(observer, "note:bad-battery");
            }
        }
    }

    if (home.current_assembly) {
        if (ImGui::Button("Reprint##current")) {
            handle.reprint_labels(home.current_assembly->labels,
                                  home.current_assembly->pcb.product_sn);
        }
        report(observer, "reprint:current");
        if (const std::string note = assembly_note(*home.current_assembly); !note.empty()) {
            ImGui::SameLine();
            draw_badge(note.c_str(), scale);
            report(observer, "note:current");
        }
    }
    if (home.not_reported) {
        draw_badge(not_reported_text(*home.not_reported).c_str(), scale);
        report(observer, "note:not-reported");
    }
    if (home.wrong_product && home.pcb) {
        draw_badge(wrong_product_text(home.pcb->product_sn, selection).c_str(), scale);
        report(observer, "note:wrong-product");
    }
    if (backdrop.fresh_assembly && home.current_assembly) {
        const ImVec2 end = ImGui::GetCursorScreenPos();
        draw_reported(serials_top, scale, observer);
        ImGui::SetCursorScreenPos(end);
    }
}

// Laid out upward from the bottom-right corner of the tab.
void draw_previous(const Home& home, background_thread::BackgroundThreadHandle& handle, float scale,
                   const ItemObserver& observer) {
    if (!home.previous_assembly) return;
    const models::OrvitPcb& previous = home.previous_assembly->pcb;
    const ImVec2 corner = ImGui::GetWindowPos() + ImGui::GetWindowContentRegionMax();
    const float line = ImGui::GetTextLineHeight();
    const ImVec2 button = ImGui::CalcTextSize("Reprint") + ImGui::GetStyle().FramePadding * 2.0f;

    const float space = kSpace * scale;
    const float button_top = corner.y - space - button.y;
    const float lower_top = button_top - space - line;
    const float upper_top = lower_top - space - line;
    const float values_width = std::max(ImGui::CalcTextSize(previous.product_sn.c_str()).x,
                                        ImGui::CalcTextSize(previous.pcb_sn.ser.c_str()).x);
    const float labels_right = corner.x - values_width;

    const auto right_aligned = [](const char* text, float right, float top) {
        ImGui::SetCursorScreenPos(ImVec2(right - ImGui::CalcTextSize(text).x, top));
        ImGui::TextUnformatted(text);
    };
    right_aligned("Previous Orvit S/N: ", labels_right, upper_top);
    right_aligned("PCB S/N: ", labels_right, lower_top);
    right_aligned(previous.product_sn.c_str(), corner.x, upper_top);
    right_aligned(previous.pcb_sn.ser.c_str(), corner.x, lower_top);

    ImGui::SetCursorScreenPos(ImVec2(corner.x - button.x, button_top));
    if (ImGui::Button("Reprint##previous"))
        handle.reprint_labels(home.previous_assembly->labels, previous.product_sn);
    report(observer, "reprint:previous");
    if (const std::string text = assembly_note(*home.previous_assembly); !text.empty()) {
        // Left of its button, on the same line.
        const ImVec2 note = ImGui::CalcTextSize(text.c_str()) + ImVec2(12.0f * scale, 4.0f * scale);
        ImGui::SetCursorScreenPos(
            ImVec2(corner.x - button.x - space - note.x, button_top + (button.y - note.y) * 0.5f));
        draw_badge(text.c_str(), scale);
        report(observer, "note:previous");
    }
}

// Above everything else while an earlier run left labels unprinted. Nothing is printed
// without the click: the boards may have left the station.
void draw_unprinted(const Home& home, background_thread::BackgroundThreadHandle& handle,
                    float scale, const ItemObserver& observer) {
    const models::UnprintedLabels& unprinted = home.unprinted;
    if (unprinted.copies == 0 && unprinted.note.empty()) return;
    if (unprinted.copies == 0) {
        // A recovery's copy failed: said once here, owed at the next start.
        draw_badge(unprinted.note.c_str(), scale);
        report(observer, "unprinted:note");
        return;
    }
    draw_badge(unprinted_labels_text(unprinted).c_str(), scale);
    report(observer, "unprinted:notice");
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        for (const std::string& serial : unprinted.product_serials)
            ImGui::TextUnformatted(serial.c_str());
        if (!unprinted.note.empty()) ImGui::TextUnformatted(unprinted.note.c_str());
        ImGui::EndTooltip();
    }
    ImGui::SameLine();
    // The buttons stay until the journal has settled the click, which it does off this thread.
    ImGui::BeginDisabled(unprinted.settling);
    if (ImGui::Button("Print them")) handle.print_unprinted_labels();
    report(observer, "unprinted:print");
    ImGui::SameLine();
    if (ImGui::Button("Dismiss")) handle.dismiss_unprinted_labels();
    report(observer, "unprinted:dismiss");
    ImGui::EndDisabled();
}

}  // namespace

void draw_home(Home& home, background_thread::BackgroundThreadHandle& handle, ImageSource& images,
               Backdrop backdrop, Clock::time_point now, float scale,
               const ItemObserver& observer) {
    const ImVec2 window_min = ImGui::GetWindowPos();
    const ImVec2 area_min{window_min.x, ImGui::GetCursorScreenPos().y};
    const ImVec2 area_max = window_min + ImGui::GetWindowSize();
    if (backdrop.old_battery) fill(area_min, area_max, kDarkRed);
    if (backdrop.fresh_assembly) fill(area_min, area_max, kDarkGreen);

    draw_unprinted(home, handle, scale, observer);
    draw_selection(home, handle, images, now, scale, observer);
    draw_serials(home, handle, backdrop, scale, observer);
    draw_previous(home, handle, scale, observer);
}

}  // namespace pellion::tabs

#pragma once

// Draws the home tab with Dear ImGui: the product selection, the scanned serials, the reprint
// buttons and the previous assembly. Clicks go to the handle and the home state.

#include <functional>
#include <string_view>

#include <imgui.h>

#include "background_thread/background_thread_handle.hpp"
#include "tabs/home.hpp"

namespace pellion::tabs {

// Identifiers of the pictures the tab shows, each drawn at kPictureSize × kPictureSize points.
inline constexpr std::string_view kRingPicture = "bytes://../../assets/jewelery.png";
inline constexpr std::string_view kUsbDrivePicture = "bytes://../../assets/usb-drive.png";
inline constexpr std::string_view kNoBatteryPicture = "bytes://../../assets/no-battery.png";
inline constexpr std::string_view kSmallBatteryPicture = "bytes://../../assets/small-battery.png";
inline constexpr std::string_view kBatteryPicture = "bytes://../../assets/battery.png";
inline constexpr float kPictureSize = 64.0f;

inline constexpr ImU32 kDarkGreen = IM_COL32(0, 100, 0, 255);
inline constexpr ImU32 kDarkRed = IM_COL32(139, 0, 0, 255);
// Notes are badges: white text on a red fill of their own, edged in white, so that they read
// the same on the green of a fresh assembly, the red of an old battery and the dark grey.
inline constexpr ImU32 kBadgeFill = IM_COL32(170, 0, 0, 255);
inline constexpr ImU32 kBadgeText = IM_COL32(255, 255, 255, 255);
// Red text for lesser errors, readable on the window's dark grey.
inline constexpr ImU32 kNoteRed = IM_COL32(255, 70, 70, 255);

// Fonts of the window's text styles (null means the current font) and the pixels per point
// that every other size of the tab is drawn at.
struct TextStyles {
    ImFont* body = nullptr;     // 28 points
    ImFont* heading = nullptr;  // 50 points
    float scale = 1.0f;
    ImFont* list = nullptr;  // 21 points, the History tab's; null: the body's
};

// Gives a texture for a picture identifier such as kRingPicture.
class ImageSource {
  public:
    virtual ~ImageSource() = default;
    virtual ImTextureID texture(std::string_view uri) = 0;
};

// Told where each clickable widget was drawn this frame, by name: "family:Ring", "family:K",
// "size:5" … "size:14", "model:0" … "model:2", "reprint:current", "reprint:previous"; and
// where each note was drawn: "note:current", "note:previous", "note:not-reported",
// "note:wrong-product", "note:bad-battery", "note:reported" (the fresh assembly's word and
// check mark), "unprinted:notice".
// For tests and tooling that click by position.
using ItemObserver = std::function<void(std::string_view name, ImVec2 min, ImVec2 max)>;

// Draws the tab into the current ImGui window, from the cursor down to the window's bottom-right
// corner, which is the tab area: first the backdrop over that whole area, then the content.
// Sizes in points are drawn at `scale` pixels each.
void draw_home(Home& home, background_thread::BackgroundThreadHandle& handle, ImageSource& images,
               Backdrop backdrop, Clock::time_point now, float scale,
               const ItemObserver& observer = {});

}  // namespace pellion::tabs

// The health line's entries from the health data, and their size in the window's own font.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/window.hpp"
#include "station/health_cell.hpp"
#include "tabs/health_line.hpp"

using namespace pellion;
using namespace pellion::tabs;

namespace {

models::PeerHealth in(models::PeerState state) {
    return {.state = state};
}

struct EntryCase {
    models::StationHealth health;
    std::vector<std::string> texts;
    std::vector<ImU32> markers;
};

}  // namespace

TEST(HealthLine, EntriesSayEachPeersStateWithItsMarker) {
    const std::vector<EntryCase> cases = {
        {{},
         {"Scanner unknown", "Printer unknown", "Companion unknown", "Journal unknown"},
         {kHealthUnknown, kHealthUnknown, kHealthUnknown, kHealthUnknown}},
        {{in(models::PeerState::Ready), in(models::PeerState::Ready), in(models::PeerState::Ready),
          in(models::PeerState::Ready)},
         {"Scanner ready", "Printer ready", "Companion ready", "Journal ready"},
         {kHealthReady, kHealthReady, kHealthReady, kHealthReady}},
        {{in(models::PeerState::Missing), in(models::PeerState::Failing),
          in(models::PeerState::Unreachable), in(models::PeerState::Failing)},
         {"Scanner missing", "Printer failing", "Companion unreachable", "Journal failing"},
         {kHealthFault, kHealthFault, kHealthFault, kHealthFault}},
        {{in(models::PeerState::Ready), in(models::PeerState::Offline),
          in(models::PeerState::Unknown), in(models::PeerState::Ready)},
         {"Scanner ready", "Printer offline", "Companion unknown", "Journal ready"},
         {kHealthReady, kHealthFault, kHealthUnknown, kHealthReady}},
        // The printer's own state: red faults by name, the rest with the printer's reason.
        {{{}, in(models::PeerState::OutOfLabels), {}, {}},
         {"Scanner unknown", "Printer out of labels", "Companion unknown", "Journal unknown"},
         {kHealthUnknown, kHealthFault, kHealthUnknown, kHealthUnknown}},
        {{in(models::PeerState::Ready), in(models::PeerState::Jammed), {}, {}},
         {"Scanner ready", "Printer jammed", "Companion unknown", "Journal unknown"},
         {kHealthReady, kHealthFault, kHealthUnknown, kHealthUnknown}},
        {{in(models::PeerState::Ready), in(models::PeerState::CoverOpen), {}, {}},
         {"Scanner ready", "Printer cover open", "Companion unknown", "Journal unknown"},
         {kHealthReady, kHealthFault, kHealthUnknown, kHealthUnknown}},
        {{in(models::PeerState::Ready),
          {.state = models::PeerState::Fault, .reason = "marker-supply-empty"},
          {},
          {}},
         {"Scanner ready", "Printer fault (marker-supply-empty)", "Companion unknown",
          "Journal unknown"},
         {kHealthReady, kHealthFault, kHealthUnknown, kHealthUnknown}},
        {{in(models::PeerState::Ready),
          {.state = models::PeerState::Warning, .reason = "media-low"},
          {},
          {}},
         {"Scanner ready", "Printer labels low", "Companion unknown", "Journal unknown"},
         {kHealthReady, kHealthSlow, kHealthUnknown, kHealthUnknown}},
        {{in(models::PeerState::Ready),
          {.state = models::PeerState::Warning, .reason = "toner-low"},
          {},
          {}},
         {"Scanner ready", "Printer warning (toner-low)", "Companion unknown", "Journal unknown"},
         {kHealthReady, kHealthSlow, kHealthUnknown, kHealthUnknown}},
    };
    for (const auto& c : cases) {
        const auto entries = health_entries(c.health);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(c.texts[i]);
            EXPECT_EQ(entries[i].text, c.texts[i]);
            EXPECT_EQ(entries[i].marker, c.markers[i]);
        }
    }
}

// A refusal names its status; a slow exchange shows amber over the peer's own state, its
// seconds counting up, and the state again when it ends.
TEST(HealthLine, RefusingNamesTheStatusAndASlowPeerCountsItsSeconds) {
    const auto now = std::chrono::steady_clock::now();
    models::StationHealth health;
    health.companion = {.state = models::PeerState::Refusing, .refused_status = 500};
    health.printer = {.state = models::PeerState::Ready,
                      .outstanding_since = now - std::chrono::milliseconds(12'400),
                      .not_answering = true};
    auto entries = health_entries(health, now);
    EXPECT_EQ(entries[2].text, "Companion refusing (500)");
    EXPECT_EQ(entries[2].marker, kHealthFault);
    EXPECT_EQ(entries[1].text, "Printer not answering (12 s)");
    EXPECT_EQ(entries[1].marker, kHealthSlow);
    EXPECT_EQ(health_entries(health, now + std::chrono::seconds(1))[1].text,
              "Printer not answering (13 s)");

    health.companion = {.state = models::PeerState::Unreachable,
                        .outstanding_since = now - std::chrono::seconds(7),
                        .not_answering = true};
    health.printer.not_answering = false;
    entries = health_entries(health, now);
    EXPECT_EQ(entries[2].text, "Companion not answering (7 s)");
    EXPECT_EQ(entries[1].text, "Printer ready");
    EXPECT_EQ(entries[1].marker, kHealthReady);
}

// A setting that does not parse names itself on the peer's entry, red, with the value and the
// reason on hover; the cell keeps the peer there whatever its tasks report afterwards.
TEST(HealthLine, ABadSettingNamesItselfAndStays) {
    station::StationHealthCell cell;
    cell.bad_setting(models::SettingPeer::Printer, "PELLION_PRINTER_URI",
                     "PELLION_PRINTER_URI=\"ipp://h/printers/QL/800\"\nqueue name holds a '/'");
    cell.queue_reported({models::QueueReport::Kind::Unanswered, "Connecting: refused"});
    cell.print_failed(core::Error("Bad setting PELLION_PRINTER_URI"));
    cell.print_accepted();
    cell.companion_unreachable(core::Error("Connecting: refused"));
    const auto entries = health_entries(cell.get());
    EXPECT_EQ(entries[1].text, "Printer: bad setting PELLION_PRINTER_URI");
    EXPECT_EQ(entries[1].marker, kHealthFault);
    EXPECT_NE(entries[1].tooltip.find("ipp://h/printers/QL/800"), std::string::npos)
        << entries[1].tooltip;
    EXPECT_NE(entries[1].tooltip.find("queue name holds a '/'"), std::string::npos);
    EXPECT_EQ(entries[2].text, "Companion unreachable") << "the other peers go on as ever";
}

TEST(HealthLine, TooltipHasTheLastErrorAndWhenItHappened) {
    models::StationHealth health;
    health.printer = {.state = models::PeerState::Ready,
                      .error = "Printing barcode: Connection refused",
                      .error_time = std::chrono::system_clock::now()};
    const auto entries = health_entries(health);
    EXPECT_EQ(entries[0].tooltip, "No error so far");
    const std::string tooltip = entries[1].tooltip;
    ASSERT_TRUE(tooltip.starts_with("Printing barcode: Connection refused\n")) << tooltip;
    // "YYYY-MM-DD HH:MM:SS" in local time.
    EXPECT_EQ(tooltip.size() - tooltip.find('\n') - 1, 19u) << tooltip;
}

// In the window's 28-point text the longest four entries fit beside the "Home" tab of a
// 900-point window; where they would not, they are drawn smaller.
TEST(HealthLine, LongestEntriesShrinkToFitBesideTheTab) {
    ImGui::CreateContext();
    gui::Fonts fonts = gui::apply_scale(1.0f);
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float tab =
        fonts.body->CalcTextSizeA(28.0f, FLT_MAX, 0.0f, "Home").x + 2 * style.FramePadding.x;
    const float width = 900.0f - 2 * style.WindowPadding.x - tab - style.ItemSpacing.x;

    const auto longest =
        health_entries({in(models::PeerState::Missing), in(models::PeerState::Offline),
                        in(models::PeerState::Unreachable), in(models::PeerState::Failing)});
    const float size = health_line_font_size(longest, fonts.body, 28.0f, width);
    EXPECT_EQ(health_line_font_size(longest, fonts.body, size, width), size)
        << "fits at the size it gives";
    // Where they do not fit, they are drawn smaller, not below half the size.
    const float narrow = health_line_font_size(longest, fonts.body, 28.0f, width * 0.7f);
    EXPECT_LT(narrow, 28.0f);
    EXPECT_GE(narrow, 14.0f);
    EXPECT_NEAR(health_line_font_size(longest, fonts.body, narrow, width * 0.7f), narrow, 0.01f);

    const auto shortest =
        health_entries({in(models::PeerState::Ready), in(models::PeerState::Ready),
                        in(models::PeerState::Ready), in(models::PeerState::Ready)});
    EXPECT_EQ(health_line_font_size(shortest, fonts.body, 28.0f, 10'000.0f), 28.0f);
    ImGui::DestroyContext();
}

// With a plant record, its entry comes last, in the shipper's words, coloured by its state;
// without one there is no entry.
TEST(HealthLine, ThePlantRecordsEntryComesLastWhenThereIsOne) {
    using State = models::PlantRecordHealth::State;
    station::StationHealthCell cell;
    EXPECT_EQ(health_entries(cell.get()).size(), 4u);
    const struct {
        models::PlantRecordHealth plant;
        ImU32 marker;
    } cases[] = {
        {{State::Unknown, "Plant record", ""}, kHealthUnknown},
        {{State::Ready, "Plant record ready", "Every event shipped"}, kHealthReady},
        {{State::Behind, "Plant record behind (1,234 waiting)",
          "1,234 events waiting, the oldest for 6 min"},
         kHealthSlow},
        {{State::Unreachable, "Plant record unreachable", "Last error: …"}, kHealthFault},
        {{State::Refused, "Plant record refused (permission denied)", "Last error: …"},
         kHealthFault},
    };
    for (const auto& c : cases) {
        cell.plant_record(c.plant);
        const auto entries = health_entries(cell.get());
        ASSERT_EQ(entries.size(), 5u);
        EXPECT_EQ(entries[4].text, c.plant.text);
        EXPECT_EQ(entries[4].marker, c.marker) << c.plant.text;
        EXPECT_EQ(entries[4].tooltip, c.plant.detail);
    }
}

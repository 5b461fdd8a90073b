// The History list at the window's 900 × 500 points, in the window's own fonts at scale 1 and 2:
// the time, the Report and Labels columns (what went wrong) and the whole product and board
// serials (what was searched for) are in view without scrolling, for the widest texts they
// take.

#include <cfloat>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/window.hpp"
#include "tabs/tab_context.hpp"

#include "support/fake_handle.hpp"
#include "support/headless_tabs.hpp"

namespace {

using namespace pellion;
using namespace std::chrono_literals;

const models::RecordTime kNow = std::chrono::system_clock::now();

// The widest texts each column takes: a day before today (the time with its date), 13
// characters of product serial, every report and every label outcome, a dozen reprints.
std::vector<models::HistoryRow> widest_rows() {
    models::HistoryRow base{.time = kNow - 48h,
                            .product = "K02",
                            .product_serial = "K02B000000103",
                            .board = "12A34B56789",
                            .battery = "JA12B34567",
                            .labels_requested = 2,
                            .reprints = 12};
    const struct {
        std::uint32_t printed, failed, waiting, completed, checking;
    } labels[] = {{1, 1, 0, 1, 0}, {2, 0, 2, 0, 0}, {2, 0, 0, 2, 0},
                  {2, 0, 0, 0, 0}, {1, 0, 0, 1, 1}, {0, 2, 0, 0, 0}};
    std::vector<models::HistoryRow> rows;
    for (models::PairingOutcome outcome :
         {models::PairingOutcome::Reported, models::PairingOutcome::Refused,
          models::PairingOutcome::NotDelivered, models::PairingOutcome::WrongProduct}) {
        for (const auto& l : labels) {
            models::HistoryRow row = base;
            row.id = models::AssemblyId{static_cast<std::int64_t>(rows.size() + 1)};
            row.outcome = outcome;
            row.http_status = outcome == models::PairingOutcome::Refused ? 500 : 0;
            row.labels_printed = l.printed;
            row.labels_failed = l.failed;
            row.labels_waiting = l.waiting;
            row.labels_completed = l.completed;
            row.labels_checking = l.checking;
            row.waiting_since = kNow - 1s;
            rows.push_back(row);
        }
    }
    return rows;
}

// The window's context at a scale: its display and its fonts, as the window sets them.
struct ScaledContext {
    explicit ScaledContext(float scale) : scale(scale) {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(900 * scale, 500 * scale);
        fonts = gui::apply_scale(scale);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~ScaledContext() { ImGui::DestroyContext(); }

    float scale;
    gui::Fonts fonts;
};

class HistoryColumns : public ::testing::TestWithParam<float>,
                       protected ScaledContext,
                       protected pellion::testing::HeadlessTabs {
  protected:
    HistoryColumns()
        : ScaledContext(GetParam()),
          HeadlessTabs([] { return kNow; },
                       tabs::TextStyles{fonts.body, fonts.heading, scale, fonts.list}) {}

    void click(const std::string& name) { ASSERT_TRUE(HeadlessTabs::click(name)) << name; }
};

TEST_P(HistoryColumns, OutcomesAndSerialsAreInViewAtNineHundredPoints) {
    click("tab:History");
    ASSERT_FALSE(handle->history_requests.empty());
    const models::HistoryRequest& asked = handle->history_requests.back();
    auto rows = widest_rows();
    const std::size_t total = rows.size();
    handle->history_results.push_back(models::HistoryResult{.sequence = asked.sequence,
                                                            .filter = asked.filter,
                                                            .offset = asked.offset,
                                                            .rows = rows,
                                                            .total = total});
    // The table sizes its fitted columns from the rows a frame drew.
    for (int i = 0; i < 4; ++i) frame();

    // Right of the list only its vertical scroll bar.
    const float right = ImGui::GetIO().DisplaySize.x - ImGui::GetStyle().ScrollbarSize;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < total; ++i) {
        // Rows below the list's bottom are not drawn; those drawn must be whole.
        const std::string index = std::to_string(i);
        if (!items.contains("history:report:" + index)) continue;
        ++seen;
        for (const char* column : {"report", "labels", "product-sn", "board"}) {
            const std::string name = "history:" + std::string(column) + ":" + index;
            ASSERT_TRUE(items.contains(name)) << name;
            EXPECT_LE(items[name].second.x, right) << name << " at scale " << scale;
        }
        // The serial's drawn extent is its whole text in the list's font (to the pixel).
        const auto& drawn_serial = items["history:product-sn:" + index];
        EXPECT_NEAR(
            drawn_serial.second.x - drawn_serial.first.x,
            fonts.list
                ->CalcTextSizeA(fonts.list->FontSize, FLT_MAX, 0.0f, rows[i].product_serial.c_str())
                .x,
            1.0f);
        EXPECT_TRUE(shown(rows[i].product_serial) && shown(rows[i].board));
    }
    EXPECT_GE(seen, 6u) << "a screen of rows at scale " << scale;
}

INSTANTIATE_TEST_SUITE_P(Scales, HistoryColumns, ::testing::Values(1.0f, 2.0f),
                         [](const auto& info) {
                             // Test names take no dots, so the scale is cut to a whole number,
                             // giving Scale1 and Scale2. A scale of 1.5 would also become Scale1
                             // and clash with the first.
                             return "Scale" + std::to_string(int(info.param));
                         });

}  // namespace

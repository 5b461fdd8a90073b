// The History list at the window's 900 × 500 points, in the window's own fonts at scale 1 and 2:
// the Report and Labels columns, the ones that say what went wrong, are in view without
// scrolling, for the widest texts they take.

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

// The widest texts each outcome column takes.
std::vector<models::HistoryRow> widest_rows() {
    models::HistoryRow base{.time = kNow - 1h,
                            .product = "K02",
                            .product_serial = "K02B000000103",
                            .board = "12A34B56789",
                            .battery = "JA12B34567",
                            .labels_requested = 2,
                            .labels_printed = 1,
                            .labels_failed = 1,
                            .reprints = 12};
    std::vector<models::HistoryRow> rows;
    for (models::PairingOutcome outcome :
         {models::PairingOutcome::Reported, models::PairingOutcome::Refused,
          models::PairingOutcome::NotDelivered, models::PairingOutcome::WrongProduct}) {
        models::HistoryRow row = base;
        row.id = static_cast<std::int64_t>(rows.size() + 1);
        row.outcome = outcome;
        row.http_status = outcome == models::PairingOutcome::Refused ? 500 : 0;
        rows.push_back(row);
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
          HeadlessTabs([] { return kNow; }, tabs::TextStyles{fonts.body, fonts.heading, scale}) {}

    void click(const std::string& name) { ASSERT_TRUE(HeadlessTabs::click(name)) << name; }
};

TEST_P(HistoryColumns, ReportAndLabelsAreInViewAtNineHundredPoints) {
    click("tab:History");
    ASSERT_FALSE(handle->history_requests.empty());
    const models::HistoryRequest& asked = handle->history_requests.back();
    auto rows = widest_rows();
    const std::size_t total = rows.size();
    handle->history_results.push_back(models::HistoryResult{.sequence = asked.sequence,
                                                            .filter = asked.filter,
                                                            .offset = asked.offset,
                                                            .rows = std::move(rows),
                                                            .total = total});
    // The table sizes its fitted columns from the rows a frame drew.
    for (int i = 0; i < 4; ++i) frame();

    const float right = ImGui::GetIO().DisplaySize.x;
    for (std::size_t i = 0; i < total; ++i) {
        for (const char* column : {"report", "labels"}) {
            const std::string name = "history:" + std::string(column) + ":" + std::to_string(i);
            ASSERT_TRUE(items.contains(name)) << name;
            EXPECT_LE(items[name].second.x, right) << name << " at scale " << scale;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, HistoryColumns, ::testing::Values(1.0f, 2.0f),
                         [](const auto& info) {
                             return "Scale" + std::to_string(int(info.param));
                         });

}  // namespace

// The "History" tab in headless ImGui frames, behind a handle whose answers the test gives:
// opening it asks for the list and the counts, results are drawn when they come and a quiet
// "…" while one is on its way, typing supersedes, scrolling asks for the page on screen only,
// a row's reprint asks for one label of that assembly, a scanned label's product serial is
// looked up in the list, and any other scan switches back to "Home".

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "tabs/history_view.hpp"
#include "tabs/tab_context.hpp"

#include "support/fake_handle.hpp"
#include "support/headless_tabs.hpp"

namespace {

using namespace pellion;
using pellion::testing::FakeHandle;
using tabs::Tab;

const models::RecordTime kWallNow = models::RecordTime(std::chrono::hours(493'000));

models::HistoryRow row(std::int64_t id, std::string serial, std::uint32_t printed = 2) {
    return {.id = models::AssemblyId{id},
            .time = kWallNow,
            .product = "R07",
            .product_serial = std::move(serial),
            .board = "12A34B56789",
            .battery = "JA12B34567",
            .labels_requested = 2,
            .labels_printed = printed,
            .labels_failed = 2 - printed};
}

class HistoryTab : public ::testing::Test,
                   protected pellion::testing::HeadlessContext,
                   protected pellion::testing::HeadlessTabs {
  protected:
    HistoryTab() : HeadlessTabs([] { return kWallNow; }) {}

    // Hover, press and release, one frame each.
    void click(const std::string& name) { ASSERT_TRUE(HeadlessTabs::click(name)) << name; }

    void open_history() {
        // ImGui applies a click on a tab at the tab bar's next layout, hence the further frame
        // before the selection is checked.
        click("tab:History");
        frame();
        ASSERT_EQ(tabs.selected(), Tab::History);
    }

    // The answer to the last request, with `rows` of `total`.
    models::HistoryResult answer(std::vector<models::HistoryRow> rows, std::size_t total) {
        const models::HistoryRequest& asked = handle->history_requests.back();
        models::HistoryResult result{.sequence = asked.sequence,
                                     .filter = asked.filter,
                                     .offset = asked.offset,
                                     .rows = std::move(rows),
                                     .total = total};
        result.more = asked.offset + result.rows.size() < total;
        if (asked.counts) {
            result.shift = models::HistoryCounts{.products = {{"R07", 3}}, .labels_not_printed = 1};
            result.today = models::HistoryCounts{.products = {{"R07", 5}, {"K02", 1}}};
        }
        return result;
    }
};

TEST_F(HistoryTab, OpeningAsksForTheListAndTheCountsAndDrawsThemWhenTheyCome) {
    EXPECT_TRUE(handle->history_requests.empty()) << "nothing is asked while Home is open";
    open_history();
    ASSERT_EQ(handle->history_requests.size(), 1u);
    const models::HistoryRequest& asked = handle->history_requests[0];
    EXPECT_EQ(asked.filter, "");
    EXPECT_EQ(asked.offset, 0u);
    EXPECT_TRUE(asked.counts);
    EXPECT_EQ(asked.now, kWallNow);
    EXPECT_TRUE(shown("\u2026")) << "a quiet sign while the answer is on its way";

    handle->history_results.push_back(
        answer({row(3, "R07A000000003"), row(2, "R07A000000002", 0), row(1, "R07A000000001")}, 3));
    frame();
    frame();
    EXPECT_FALSE(tabs.history().waiting());
    EXPECT_TRUE(shown("Ring 7: 3")) << drawn.text;
    EXPECT_TRUE(shown("labels not printed: 1"));
    EXPECT_TRUE(shown("Today: Ring 7: 5 \u00b7 K model 1: 1"));
    for (const char* part : {"R07A000000003", "R07A000000001", "12A34B56789", "JA12B34567",
                             "reported", "2/2", "not printed"})
        EXPECT_TRUE(shown(part)) << part;
    EXPECT_FALSE(shown("\u2026"));
    EXPECT_TRUE(painted(tabs::kProblemRow)) << "the row whose labels were not printed";
    EXPECT_EQ(handle->history_requests.size(), 1u) << "every row on screen is here";
}

TEST_F(HistoryTab, TypingAsksForEachTextAndOnlyTheNewestAnswerIsShown) {
    open_history();
    handle->history_results.push_back(answer({row(1, "R07A000000001")}, 1));
    frame();
    click("history:find");
    for (char c : std::string("b56")) {
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
        frame();
    }
    ASSERT_EQ(handle->history_requests.size(), 4u);
    EXPECT_EQ(handle->history_requests[1].filter, "b");
    EXPECT_EQ(handle->history_requests[3].filter, "b56");
    EXPECT_FALSE(handle->history_requests[3].counts) << "the counts came with the first answer";

    // The answer to "b" comes late: superseded, it is dropped.
    models::HistoryResult late{.sequence = handle->history_requests[1].sequence,
                               .filter = "b",
                               .rows = {row(9, "R07A000000009")},
                               .total = 1};
    handle->history_results.push_back(late);
    frame();
    EXPECT_TRUE(tabs.history().waiting());
    EXPECT_FALSE(shown("R07A000000009"));
    handle->history_results.push_back(answer({}, 0));
    frame();
    frame();
    EXPECT_FALSE(tabs.history().waiting());
    EXPECT_FALSE(shown("R07A000000001")) << "the list is narrowed to nothing";
}

TEST_F(HistoryTab, AnErrorIsShownInTheTabAndTheListStays) {
    open_history();
    handle->history_results.push_back(answer({row(1, "R07A000000001")}, 1));
    frame();
    tabs.history().set_filter(*handle, "R07");
    // The failed answer has no rows. Its empty list must not replace the row already shown.
    handle->history_results.push_back(
        {.sequence = handle->history_requests.back().sequence, .error = "database is locked"});
    frame();
    frame();
    EXPECT_TRUE(shown("database is locked"));
    EXPECT_TRUE(shown("R07A000000001"));
    EXPECT_TRUE(painted(tabs::kNoteRed));
}

// A million rows: the list asks for the page on screen, one request at a time.
TEST_F(HistoryTab, ScrollingAsksOnlyForThePageOnScreen) {
    tabs::History& history = tabs.history();
    history.refresh(*handle, kWallNow);
    std::vector<models::HistoryRow> page;
    for (int i = 0; i < 50; ++i) page.push_back(row(1'000'000 - i, "R07A000000001"));
    handle->history_results.push_back(answer(page, 1'000'000));
    history.take(*handle);
    EXPECT_EQ(history.row_count(), 1'000'000u);
    EXPECT_EQ(history.row(49)->id, models::AssemblyId{1'000'000 - 49});
    EXPECT_EQ(history.row(50), nullptr);

    history.want_rows(*handle, 0, 12);
    EXPECT_EQ(handle->history_requests.size(), 1u) << "those rows are here";
    history.want_rows(*handle, 500'010, 500'022);
    ASSERT_EQ(handle->history_requests.size(), 2u);
    EXPECT_EQ(handle->history_requests[1].offset, 500'000u);
    EXPECT_FALSE(handle->history_requests[1].counts);
    history.want_rows(*handle, 500'040, 500'060);
    EXPECT_EQ(handle->history_requests.size(), 2u) << "one request on its way at a time";
    handle->history_results.push_back(answer(page, 1'000'000));
    history.take(*handle);
    history.want_rows(*handle, 500'040, 500'060);
    ASSERT_EQ(handle->history_requests.size(), 3u);
    EXPECT_EQ(handle->history_requests[2].offset, 500'050u);
    EXPECT_NE(history.row(500'000), nullptr);
}

TEST_F(HistoryTab, ReprintOnARowAsksForOneLabelOfThatAssembly) {
    open_history();
    handle->history_results.push_back(
        answer({row(12, "R07A000000012"), row(11, "R07A000000011")}, 2));
    frame();
    frame();
    click("history:reprint:1");
    ASSERT_EQ(handle->reprints.size(), 1u);
    EXPECT_EQ(handle->reprints[0],
              std::make_pair(models::AssemblyId{11}, std::string("R07A000000011")));
    EXPECT_TRUE(handle->printed.empty());
}

// The scanner offers a label's product serial only while History is drawn; the tab puts it in
// the find field, asks for it and marks its rows, and stays.
TEST_F(HistoryTab, AScannedLabelFillsTheFindFieldAndMarksItsRow) {
    EXPECT_FALSE(station::offer_lookup(handle->container, "R07A000000011"))
        << "Home is open: the scan goes on as before";
    open_history();
    handle->history_results.push_back(answer({row(12, "R07A000000012")}, 1));
    frame();
    ASSERT_TRUE(station::offer_lookup(handle->container, "R07A000000011"));
    frame();
    EXPECT_STREQ(tabs.history().field, "R07A000000011");
    ASSERT_EQ(handle->history_requests.back().filter, "R07A000000011");
    handle->history_results.push_back(
        answer({row(11, "R07A000000011"), row(3, "R07A000000011", 0)}, 2));
    frame();
    frame();
    EXPECT_TRUE(items.contains("history:found:0") && items.contains("history:found:1"));
    EXPECT_TRUE(painted(tabs::kFoundRow));
    EXPECT_TRUE(painted(tabs::kProblemRow)) << "a found row still says what went wrong";
    EXPECT_TRUE(shown("Scanned label"));
    EXPECT_FALSE(tabs.switching_to());
    EXPECT_EQ(tabs.selected(), Tab::History);
    EXPECT_TRUE(handle->reprints.empty() && handle->printed.empty());

    // Typing another text ends the mark.
    tabs.history().set_filter(*handle, "R07A00000001");
    handle->history_results.push_back(answer({row(11, "R07A000000011")}, 1));
    frame();
    frame();
    EXPECT_FALSE(painted(tabs::kFoundRow));
    EXPECT_FALSE(shown("Scanned label"));
    // Back on Home the scanner is told History is closed.
    click("tab:Home");
    frame();
    EXPECT_FALSE(station::offer_lookup(handle->container, "R07A000000011"));
}

TEST_F(HistoryTab, AScanWhileHistoryIsOpenGoesHomeAndSwitchesBackToIt) {
    handle->selection = models::ProductId::ring(7);
    open_history();
    handle->pcbs.push_back(
        {.product_sn = "R07A000000001", .pcb_sn = models::Pcb{.ser = "12A34B56789"}});
    // The switch may need a few frames to pass through the tab bar. The bound of four lets the
    // test fail instead of looping forever.
    for (int i = 0; i < 4 && tabs.selected() != Tab::Home; ++i) frame();
    EXPECT_EQ(tabs.selected(), Tab::Home);
    ASSERT_TRUE(tabs.home().pcb);
    EXPECT_EQ(tabs.home().pcb->product_sn, "R07A000000001");
    EXPECT_TRUE(shown("12A34B56789")) << "the home tab shows the scan";
    frame();
    EXPECT_EQ(tabs.selected(), Tab::Home) << "and stays";
}

}  // namespace

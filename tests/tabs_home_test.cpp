// The home tab: its state machine driven frame by frame with a fake clock, and its widgets
// clicked in headless Dear ImGui frames.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "support/fake_handle.hpp"
#include "support/headless_imgui.hpp"
#include "support/label_views.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/scans.hpp"
#include "support/test_peers.hpp"
#include "tabs/home.hpp"
#include "tabs/home_view.hpp"
#include "tabs/tab_context.hpp"

namespace pellion::tabs {
namespace {

using pellion::testing::draw_frame;
using pellion::testing::DrawnFrame;
using pellion::testing::labels_failed;
using pellion::testing::labels_printed;
using pellion::testing::labels_waiting;
using pellion::testing::PrintTo;

using models::Battery;
using models::OrvitPcb;
using models::Pcb;
using models::ProductFamily;
using models::ProductId;
using std::chrono::milliseconds;
using std::chrono::seconds;

using pellion::testing::battery_of;
using pellion::testing::board;
using pellion::testing::FakeHandle;

// The archive log line prints this instant as "monotonic 1000.000000s", so changing it means
// changing that text too.
const Clock::time_point kStart = Clock::time_point(seconds(1'000));

models::AssemblyStatus complete(models::OrvitPcb pcb, std::int64_t labels = 0) {
    return models::AssemblyStatus{models::AssemblyStatus::Complete{pcb, models::LabelKey{labels}}};
}
models::AssemblyStatus wrong() {
    return models::AssemblyStatus{models::AssemblyStatus::WrongProduct{}};
}

// ---------------------------------------------------------------------------------------------
// State and timers

using News = std::variant<models::Battery, models::OrvitPcb, models::AssemblyStatus>;

// What a frame must leave behind; unset fields are not checked. "" means empty.
struct Want {
    // The timer cases fill these fields by position (backdrop, current, previous, pcb, battery,
    // wrong_product), so reordering them changes what those cases check.
    std::optional<Backdrop> backdrop = {};
    std::optional<std::string> current = {};
    std::optional<std::string> previous = {};
    std::optional<std::string> pcb = {};
    // Checks presence only, not which battery was scanned.
    std::optional<bool> battery = {};
    std::optional<bool> wrong_product = {};
};

// All the news is queued before the frame's single update. Each kind has its own queue, so the
// order in the list matters only among items of one kind.
struct Frame {
    milliseconds at;  // since the start
    std::vector<News> news = {};
    Want want = {};
};

struct Case {
    // Becomes part of the gtest name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    std::string name;
    std::vector<Frame> frames;
    std::vector<std::string> logs = {};  // every "LEVEL|target|message" line, in order
    int selection_clears = 0;
};

// Names the case in gtest's listings instead of dumping its bytes.
constexpr Backdrop kGreen{false, true};
constexpr Backdrop kRed{true, false};
constexpr Backdrop kPlain{};
// Both numbers are tied to the cases: the assembly was completed at kStart, 1000 s, and archived
// at an age of 4 whole seconds. A case expecting this line must therefore complete its assembly at
// 0 ms and archive it at 4'000 ms.
const std::string kArchiveLine =
    "INFO|pellion::tabs::home|Assembly data last updated at monotonic 1000.000000s, which is 4 "
    "seconds ago";
const std::string kIdleLine =
    "INFO|pellion::tabs::home|Idle timeout. Clearing production selection.";
// A scan that archives logs this line or the next one in place of the timed line, so the logs also
// tell which path moved the assembly.
const std::string kBatteryArchiveLine =
    "DEBUG|pellion::tabs::home|New battery scan received while assembly data is in place. "
    "Archiving old data.";
const std::string kPcbArchiveLine =
    "DEBUG|pellion::tabs::home|New PCB scan received while assembly data is in place. Archiving "
    "old data.";

// Turns "no assembly" into "", which lets a Want tell "must be empty" from a field left unset and
// so not checked.
std::string sn_of(const std::optional<CompletedAssembly>& a) {
    return a ? a->pcb.product_sn : "";
}

std::string sn_of_pcb(const std::optional<models::OrvitPcb>& pcb) {
    return pcb ? pcb->product_sn : "";
}

class HomeStateTest : public ::testing::TestWithParam<Case> {};

TEST_P(HomeStateTest, FramesLeaveTheExpectedState) {
    const Case& c = GetParam();
    testing::LogCapture logs;
    FakeHandle handle;
    Home home(kStart);
    for (const Frame& frame : c.frames) {
        SCOPED_TRACE(::testing::Message() << "frame at " << frame.at.count() << " ms");
        for (const News& news : frame.news) {
            std::visit(
                [&](const auto& item) {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, models::Battery>)
                        handle.batteries.push_back(item);
                    if constexpr (std::is_same_v<T, models::OrvitPcb>) handle.pcbs.push_back(item);
                    if constexpr (std::is_same_v<T, models::AssemblyStatus>)
                        handle.statuses.push_back(item);
                },
                news);
        }
        const Backdrop backdrop = home.update(handle, kStart + frame.at);
        const Want& want = frame.want;
        if (want.backdrop) {
            EXPECT_EQ(backdrop, *want.backdrop);
        }
        if (want.current) {
            EXPECT_EQ(sn_of(home.current_assembly), *want.current);
        }
        if (want.previous) {
            EXPECT_EQ(sn_of(home.previous_assembly), *want.previous);
        }
        if (want.pcb) {
            EXPECT_EQ(home.pcb ? home.pcb->product_sn : "", *want.pcb);
        }
        if (want.battery) {
            EXPECT_EQ(home.battery.has_value(), *want.battery);
        }
        if (want.wrong_product) {
            EXPECT_EQ(home.wrong_product, *want.wrong_product);
        }
    }
    EXPECT_EQ(logs->lines(), c.logs);
    EXPECT_EQ(handle.selection_clears, c.selection_clears);
}

const models::OrvitPcb kA = board("ORV0000000A", "11A11A11111");
const models::OrvitPcb kB = board("ORV0000000B", "22B22B22222");

// Ages count in whole seconds. An assembly at 3'999 ms is 3 s old and stays green; at 4'000 ms it
// is archived. A wrong-product notice of 10'000 ms likewise ends at 14'000 ms. Idling fires past
// 180 whole seconds: not at 180'999 ms but at 181'000 ms, and not again at 400'000 ms. The scan at
// 500'000 ms arms it anew, so it fires at 681'000 ms, giving two clears and two log lines.
INSTANTIATE_TEST_SUITE_P(
    Timers, HomeStateTest,
    ::testing::Values(
        Case{"GreenThroughThreeWholeSecondsArchivedAtFour",
             {{milliseconds(0), {kA, complete(kA)}, {kGreen, "ORV0000000A", "", "ORV0000000A"}},
              {milliseconds(3'999), {}, {kGreen, "ORV0000000A", "", "ORV0000000A"}},
              {milliseconds(4'000), {}, {kPlain, "", "ORV0000000A", "", false}},
              {milliseconds(5'000), {}, {kPlain, "", "ORV0000000A"}}},
             {kArchiveLine}},
        Case{"SameBoardAgainDoesNotArchive",
             {{milliseconds(0), {complete(kA)}, {kGreen, "ORV0000000A"}},
              {milliseconds(1'000), {kA}, {kGreen, "ORV0000000A", "", "ORV0000000A"}}},
             {}},
        Case{"AnotherBoardArchives",
             {{milliseconds(0), {complete(kA)}, {kGreen}},
              {milliseconds(1'000), {kB}, {kPlain, "", "ORV0000000A", "ORV0000000B"}}},
             {kPcbArchiveLine}},
        Case{"AnotherBoardDuringWrongProductOnlyEndsTheNotice",
             {{milliseconds(0), {complete(kA)}, {kGreen}},
              {milliseconds(500), {wrong()}, {.wrong_product = true}},
              {milliseconds(1'000),
               {kB},
               {kGreen, "ORV0000000A", "", "ORV0000000B", std::nullopt, false}},
              {milliseconds(4'000), {}, {kPlain, "", "ORV0000000A", ""}}},
             {kArchiveLine}},
        Case{"BatteryScanArchivesTheCurrentAssembly",
             {{milliseconds(0), {complete(kA)}, {kGreen}},
              {milliseconds(2'000), {battery_of(2024)}, {kPlain, "", "ORV0000000A", "", true}}},
             {kBatteryArchiveLine}},
        Case{"NewsIsTakenBatteryThenBoardThenNotice",
             {{milliseconds(0), {complete(kA)}, {kGreen}},
              // The battery archives A, the board is shown, the notice makes B current.
              {milliseconds(1'000),
               {battery_of(2024), kB, complete(kB)},
               {kGreen, "ORV0000000B", "ORV0000000A", "ORV0000000B", true}}},
             {kBatteryArchiveLine}},
        Case{"WrongProductClearsTheScansAfterFourSecondsAndKeepsThePrevious",
             {{milliseconds(0), {complete(kA)}, {}},
              {milliseconds(4'000), {}, {.previous = "ORV0000000A"}},
              {milliseconds(10'000), {kB, battery_of(2024)}, {}},
              {milliseconds(10'000), {wrong()}, {.pcb = "ORV0000000B", .wrong_product = true}},
              {milliseconds(13'999), {}, {.pcb = "ORV0000000B", .wrong_product = true}},
              {milliseconds(14'000), {}, {kPlain, "", "ORV0000000A", "", false, false}}},
             {kArchiveLine}},
        Case{"OutdatedBatteryPaintsRed",
             {{milliseconds(0), {battery_of(2023)}, {kRed}},
              {milliseconds(100), {battery_of(2024)}, {kPlain}},
              {milliseconds(200), {battery_of(2015)}, {kRed}}},
             {}},
        Case{"IdleTimeoutFiresOnceAndIsArmedAgainByAScan",
             {{milliseconds(180'999), {}, {}},
              {milliseconds(181'000), {}, {}},
              {milliseconds(400'000), {}, {}},
              {milliseconds(500'000), {kB}, {.pcb = "ORV0000000B"}},
              {milliseconds(680'999), {}, {.pcb = "ORV0000000B"}},
              {milliseconds(681'000), {}, {.pcb = ""}},
              {milliseconds(900'000), {}, {}}},
             {kIdleLine, kIdleLine},
             2}),
    [](const auto& info) { return info.param.name; });

TEST(HomeState, IdleTimeoutKeepsTheAssembliesAndDropsTheFamily) {
    FakeHandle handle;
    handle.selection = models::ProductId::ring(7);
    Home home(kStart);
    home.family = models::ProductFamily::Ring;
    home.current_assembly = CompletedAssembly{kA, kStart + seconds(179)};
    home.previous_assembly = CompletedAssembly{kB, kStart};
    home.wrong_product = true;
    home.last_update = kStart;
    // Keep the wrong-product reset out of the way by checking one frame only.
    home.update(handle, kStart + seconds(181));
    EXPECT_FALSE(handle.selection);
    EXPECT_FALSE(home.family);
    EXPECT_FALSE(home.wrong_product);
    EXPECT_TRUE(home.idle_cleared);
    EXPECT_EQ(sn_of(home.previous_assembly), "ORV0000000B");
}

TEST(HomeState, EachFramePollsBatteryBoardNoticeOnce) {
    FakeHandle handle;
    Home home(kStart);
    home.update(handle, kStart);
    home.update(handle, kStart);
    // The order is part of the behaviour: a battery archives the old assembly, then the board is
    // shown, then a notice may make that board current. Asking for the notice first would let a
    // scan of the same frame archive the assembly that had just arrived.
    EXPECT_EQ(handle.receive_order,
              (std::vector<std::string>{"battery", "pcb", "status", "battery", "pcb", "status"}));
}

TEST(HomeState, ArchivingMovesTheCurrentAssemblyAndEmptiesTheScans) {
    Home home(kStart);
    home.battery = battery_of(2024);
    home.pcb = kB;
    // There is one previous block, so B is overwritten by the move and not kept anywhere.
    home.previous_assembly = CompletedAssembly{kB, kStart};
    home.current_assembly = CompletedAssembly{kA, kStart + seconds(1)};
    home.move_current_to_previous();
    EXPECT_FALSE(home.battery);
    EXPECT_FALSE(home.pcb);
    EXPECT_FALSE(home.current_assembly);
    // Comparing whole assemblies checks that the completion time moves along with the board and is
    // not renewed.
    EXPECT_EQ(home.previous_assembly, (CompletedAssembly{kA, kStart + seconds(1)}));
}

// What became of the labels reaches the window by the request's key, at any time: before the
// assembly's notice, while it is current, after it moved to the previous block.
TEST(HomeState, LabelNotesFollowTheirAssemblyByRequestKey) {
    FakeHandle handle;
    Home home(kStart);
    const auto at = [](int s) { return kStart + seconds(s); };
    const auto note = [](const std::optional<CompletedAssembly>& a) {
        return a ? assembly_note(*a) : std::string("no assembly");
    };

    // The same board twice: the first one's labels fail once the second is current. The
    // second is not marked.
    handle.statuses.push_back(complete(board("ORV0000000A"), 11));
    home.update(handle, at(0));
    handle.statuses.push_back(complete(board("ORV0000000A"), 12));
    home.update(handle, at(1));
    handle.label_views[models::LabelKey{11}] = labels_failed();
    home.update(handle, at(1));
    ASSERT_EQ(home.current_assembly->labels, models::LabelKey{12});
    EXPECT_EQ(note(home.current_assembly), "");

    // Another board archives it; its labels wait, then fail late, on the previous block.
    handle.pcbs.push_back(board("ORV0000000B"));
    handle.statuses.push_back(complete(board("ORV0000000B"), 13));
    home.update(handle, at(2));
    ASSERT_EQ(home.previous_assembly->labels, models::LabelKey{12});
    handle.label_views[models::LabelKey{12}] = labels_waiting("printer out of labels");
    home.update(handle, at(2));
    EXPECT_EQ(note(home.previous_assembly), "labels waiting: printer out of labels");
    handle.label_views[models::LabelKey{12}] = labels_failed();
    home.update(handle, at(2));
    EXPECT_EQ(note(home.previous_assembly), "labels not printed");
    EXPECT_EQ(note(home.current_assembly), "");

    // Known before its notice comes: shown with it, and kept when archived.
    handle.label_views[models::LabelKey{14}] = labels_failed();
    handle.pcbs.push_back(board("ORV0000000C"));
    handle.statuses.push_back(complete(board("ORV0000000C"), 14));
    home.update(handle, at(3));
    EXPECT_EQ(note(home.current_assembly), "labels not printed");
    home.update(handle, at(7));
    EXPECT_FALSE(home.current_assembly);
    EXPECT_EQ(note(home.previous_assembly), "labels not printed");
    handle.label_views[models::LabelKey{14}] = labels_printed();
    home.update(handle, at(8));
    EXPECT_EQ(note(home.previous_assembly), "");
}

TEST(HomeState, NotReportedNoticeStandsUntilTheNextScan) {
    FakeHandle handle;
    Home home(kStart);
    handle.pcbs.push_back(board("ORV0000000A"));
    home.update(handle, kStart);
    handle.statuses.push_back(
        models::AssemblyStatus{models::AssemblyStatus::NotReported{"companion answered 500"}});
    home.update(handle, kStart + seconds(1));
    EXPECT_EQ(home.not_reported, "companion answered 500");
    EXPECT_EQ(not_reported_text(*home.not_reported),
              "Not reported: companion answered 500. Scan the board again.");
    // The scans stay on screen with it, however long.
    home.update(handle, kStart + seconds(60));
    EXPECT_TRUE(home.not_reported);
    EXPECT_EQ(sn_of_pcb(home.pcb), "ORV0000000A");
    handle.batteries.push_back(battery_of(2026));
    home.update(handle, kStart + seconds(61));
    EXPECT_FALSE(home.not_reported);

    handle.statuses.push_back(
        models::AssemblyStatus{models::AssemblyStatus::NotReported{"companion unreachable"}});
    home.update(handle, kStart + seconds(62));
    handle.pcbs.push_back(board("ORV0000000B"));
    home.update(handle, kStart + seconds(63));
    EXPECT_FALSE(home.not_reported);
}

TEST(HomeState, ProductSerialIsRightAlignedInThirteenUnderscoredCharacters) {
    // Eleven characters get two underscores in front and thirteen get none. Longer serials are
    // shown whole and not cut, as the fifteen-character one shows, and an empty serial gives
    // thirteen underscores.
    EXPECT_EQ(shown_product_serial("ORV12345678"), "__ORV12345678");
    EXPECT_EQ(shown_product_serial("ORV1234567890"), "ORV1234567890");
    EXPECT_EQ(shown_product_serial("ORV123456789012"), "ORV123456789012");
    EXPECT_EQ(shown_product_serial(""), "_____________");
}

// ---------------------------------------------------------------------------------------------
// Drawing and clicks in headless frames

class FakeImages : public ImageSource {
  public:
    // Every request in drawing order, repeats included. It is not cleared between frames, so its
    // last entry is the last picture drawn so far.
    std::vector<std::string> asked;
    std::map<std::string, std::uintptr_t, std::less<>> ids;
    // A stable texture per picture, as the window's source gives.
    ImTextureID texture(std::string_view uri) override {
        asked.emplace_back(uri);
        // The size is read before the insertion, so ids run 1, 2, 3 and none is the null texture.
        // A picture already known keeps its first id.
        auto [it, added] = ids.try_emplace(std::string(uri), ids.size() + 1);
        return reinterpret_cast<ImTextureID>(it->second);
    }
};

struct Rect {
    ImVec2 min, max;
};

class HomeTabTest : public ::testing::Test {
  protected:
    // At `scale` pixels per point the display and the style grow with it, as in the window.
    explicit HomeTabTest(float font_pixels = 28.0f, float scale = 1.0f) {
        // Creates the ImGui context that the GetIO and GetStyle calls below depend on, so it must
        // come first.
        styles_.body = pellion::testing::create_headless_imgui(font_pixels);
        styles_.scale = scale;
        ImGui::GetIO().DisplaySize = ImVec2(900 * scale, 500 * scale);
        // Multiplies the paddings and spacings in place, so it must run once per context: a second
        // call would scale them again.
        ImGui::GetStyle().ScaleAllSizes(scale);

        auto fake = std::make_unique<FakeHandle>();
        // Taken before the move, after which the context owns the handle. The pointer is good for
        // as long as context_ lives.
        handle_ = fake.get();
        context_ = std::make_unique<TabContext>(std::move(fake), kStart);
        context_->observe_items([this](std::string_view name, ImVec2 min, ImVec2 max) {
            items_[std::string(name)] = Rect{min, max};
        });
    }
    ~HomeTabTest() override {
        // Ends the tabs while the ImGui context still exists. Left to member destruction, they
        // would go after it.
        context_.reset();
        ImGui::DestroyContext();
    }

    // One frame with the mouse at `mouse`, button held or not. Returns the colours drawn.
    std::vector<ImU32> frame(Clock::time_point now, ImVec2 mouse = ImVec2(-1, -1),
                             bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        items_.clear();
        DrawnFrame drawn;
        draw_frame([&] { context_->ui(Tab::Home, images_, styles_, now); }, drawn);
        return drawn.colours;
    }

    // Tells that some vertex had exactly this colour, not where it was or how large the shape.
    static bool drawn(const std::vector<ImU32>& colours, ImU32 colour) {
        return std::find(colours.begin(), colours.end(), colour) != colours.end();
    }

    bool shown(const std::string& name) const { return items_.contains(name); }

    // Hover, press and release on the widget's centre: one state per frame, as ImGui 1.86
    // has no input queue.
    void click(const std::string& name, Clock::time_point now) {
        // Draws once with the mouse away, to learn where the widget is at this time. This frame
        // also takes any queued news and runs the timers.
        frame(now);
        ASSERT_TRUE(shown(name)) << name << " is not drawn";
        // A copy, as the frames below empty the map the rectangle came from.
        const Rect r = items_.at(name);
        const ImVec2 centre((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
        frame(now, centre, false);
        frame(now, centre, true);
        // A button acts on release. All four frames share one time, so the activity time a click
        // leaves behind is exactly `now`.
        frame(now, centre, false);
    }

    Home& home() { return context_->home(); }

    FakeHandle* handle_ = nullptr;
    std::unique_ptr<TabContext> context_;
    FakeImages images_;
    TextStyles styles_;
    std::map<std::string, Rect> items_;
};

TEST_F(HomeTabTest, AtStartOnlyTheFamilyButtonsShow) {
    frame(kStart);
    std::vector<std::string> names;
    for (const auto& [name, rect] : items_) names.push_back(name);
    // The map sorts by name, which puts K first; the pictures asked for below follow the drawing
    // order, ring first.
    EXPECT_EQ(names, (std::vector<std::string>{"family:K", "family:Ring"}));
    EXPECT_EQ(images_.asked,
              (std::vector<std::string>{std::string(kRingPicture), std::string(kUsbDrivePicture)}));
    const Rect ring = items_.at("family:Ring");
    // Pictures are 64 × 64 points inside the button's padding.
    EXPECT_GE(ring.max.x - ring.min.x, kPictureSize);
    EXPECT_GE(ring.max.y - ring.min.y, kPictureSize);
}

TEST_F(HomeTabTest, FamilyClickClearsTheSelectionWithoutCountingAsActivity) {
    handle_->selection = models::ProductId::k(1);
    click("family:Ring", kStart + seconds(30));
    EXPECT_EQ(home().family, models::ProductFamily::Ring);
    EXPECT_EQ(handle_->selection_clears, 1);
    EXPECT_EQ(home().last_update, kStart);
    for (int size = 5; size <= 14; ++size) EXPECT_TRUE(shown("size:" + std::to_string(size)));
    EXPECT_FALSE(shown("model:0"));

    // The chosen family's button does nothing.
    handle_->selection = models::ProductId::ring(7);
    click("family:Ring", kStart + seconds(31));
    EXPECT_EQ(handle_->selection_clears, 1);
    EXPECT_EQ(handle_->selection, models::ProductId::ring(7));
}

TEST_F(HomeTabTest, SizeClickSelectsTheRingAndCountsAsActivity) {
    click("family:Ring", kStart);
    home().idle_cleared = true;
    click("size:7", kStart + seconds(42));
    EXPECT_EQ(handle_->selections_set, std::vector<models::ProductId>{models::ProductId::ring(7)});
    EXPECT_EQ(home().last_update, kStart + seconds(42));
    EXPECT_FALSE(home().idle_cleared);

    const Rect r = items_.at("size:14");
    EXPECT_GE(r.max.x - r.min.x, 50.0f);
    EXPECT_GE(r.max.y - r.min.y, 40.0f);
}

TEST_F(HomeTabTest, SizeFiveCannotBeClicked) {
    click("family:Ring", kStart);
    // The click helper requires the button to be drawn, so size 5 is visible but inert: it neither
    // selects nor counts as activity.
    click("size:5", kStart + seconds(1));
    EXPECT_TRUE(handle_->selections_set.empty());
    EXPECT_EQ(home().last_update, kStart);
}

TEST_F(HomeTabTest, ModelClickSelectsTheKModel) {
    click("family:Ring", kStart);
    click("size:9", kStart);
    click("family:K", kStart + seconds(5));
    EXPECT_FALSE(handle_->selection);
    EXPECT_FALSE(shown("size:9"));
    EXPECT_TRUE(shown("model:0") && shown("model:1") && shown("model:2"));
    click("model:2", kStart + seconds(6));
    EXPECT_EQ(handle_->selection, models::ProductId::k(2));
    EXPECT_EQ(home().last_update, kStart + seconds(6));
    frame(kStart + seconds(6));
    EXPECT_EQ(images_.asked.back(), std::string(kBatteryPicture));
}

TEST_F(HomeTabTest, ReprintOnEachBlockPrintsOneLabelOfItsSerial) {
    handle_->selection = models::ProductId::ring(7);
    home().family = models::ProductFamily::Ring;
    home().previous_assembly = CompletedAssembly{board("ORV0000000P"), kStart};
    handle_->statuses.push_back(complete(board("ORV0000000C")));
    frame(kStart);
    ASSERT_TRUE(shown("reprint:current"));
    ASSERT_TRUE(shown("reprint:previous"));

    click("reprint:current", kStart + seconds(1));
    EXPECT_EQ(handle_->printed, std::vector<std::string>{"ORV0000000C"});
    click("reprint:previous", kStart + seconds(2));
    EXPECT_EQ(handle_->printed, (std::vector<std::string>{"ORV0000000C", "ORV0000000P"}));

    // The previous block sits at the bottom-right corner of the tab.
    const Rect r = items_.at("reprint:previous");
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_FLOAT_EQ(r.max.x, 900 - style.WindowPadding.x);
    EXPECT_FLOAT_EQ(r.max.y, 500 - style.WindowPadding.y - 10);
}

// Each note is a badge beside what it is about; a reprint names the labels it redoes.
TEST_F(HomeTabTest, NotesAreBadgesAndReprintsNameTheLabelsTheyRedo) {
    handle_->selection = models::ProductId::k(1);
    home().family = models::ProductFamily::K;
    home().previous_assembly =
        CompletedAssembly{board("ORV0000000P"), kStart, models::LabelKey{21}, labels_failed()};
    handle_->statuses.push_back(complete(board("ORV0000000C"), 22));
    handle_->label_views[models::LabelKey{22}] = labels_failed();
    handle_->unprinted = {.copies = 2, .product_serials = {"ORV0000000X"}};
    const auto colours = frame(kStart);
    EXPECT_TRUE(shown("note:current"));
    EXPECT_TRUE(shown("note:previous"));
    EXPECT_TRUE(shown("unprinted:notice"));
    EXPECT_TRUE(drawn(colours, kBadgeFill));
    EXPECT_TRUE(drawn(colours, kBadgeText));
    // The previous block's note sits left of its button, on its line.
    const Rect note = items_.at("note:previous");
    const Rect button = items_.at("reprint:previous");
    EXPECT_LT(note.max.x, button.min.x);
    EXPECT_LT(note.min.y, button.max.y);
    EXPECT_GT(note.max.y, button.min.y);

    click("reprint:current", kStart + seconds(1));
    click("reprint:previous", kStart + seconds(1));
    EXPECT_EQ(handle_->reprinted_labels, (std::vector{models::LabelKey{22}, models::LabelKey{21}}));

    handle_->statuses.push_back(
        models::AssemblyStatus{models::AssemblyStatus::NotReported{"companion unreachable"}});
    frame(kStart + seconds(2));
    EXPECT_TRUE(shown("note:not-reported"));
}

TEST_F(HomeTabTest, ReprintOfTheCurrentAssemblyNeedsASelection) {
    handle_->statuses.push_back(complete(board("ORV0000000C")));
    frame(kStart);
    // The notice made the assembly current, but without a selected product the block offers no
    // reprint.
    EXPECT_FALSE(shown("reprint:current"));
}

TEST_F(HomeTabTest, GreenAfterCompleteRedWithAnOldBatteryOrAWrongProduct) {
    EXPECT_FALSE(drawn(frame(kStart), kDarkGreen));
    handle_->statuses.push_back(complete(board("ORV0000000C")));
    EXPECT_TRUE(drawn(frame(kStart), kDarkGreen));
    EXPECT_TRUE(drawn(frame(kStart + seconds(3)), kDarkGreen));
    // The assembly arrived at 0 s: still green at 3 s, archived and plain at 4 s.
    EXPECT_FALSE(drawn(frame(kStart + seconds(4)), kDarkGreen));

    EXPECT_FALSE(drawn(frame(kStart + seconds(5)), kDarkRed));
    handle_->batteries.push_back(battery_of(2023));
    EXPECT_TRUE(drawn(frame(kStart + seconds(5)), kDarkRed));
    handle_->batteries.push_back(battery_of(2024));
    // The newer battery replaces the outdated one, and the red goes in the same frame.
    EXPECT_FALSE(drawn(frame(kStart + seconds(5)), kDarkRed));

    handle_->statuses.push_back(wrong());
    EXPECT_TRUE(drawn(frame(kStart + seconds(6)), kDarkRed));
    // The notice of 6 s has stood for 4 s by now and is over, so the red goes without a new scan.
    EXPECT_FALSE(drawn(frame(kStart + seconds(10)), kDarkRed));
}

TEST(HomeState, AWrongProductNamesTheBoardsProductAndTheSelection) {
    const struct {
        const char* product_sn;
        std::optional<models::ProductId> selected;
        const char* text;
    } cases[] = {
        {"K02A000000001", models::ProductId::ring(7),
         "Wrong product: this board is K model 1, Ring 7 is selected"},
        {"r12A000000001", models::ProductId::k(0),
         "Wrong product: this board is Ring 12, K model 0 is selected"},
        {"X99A000000001", models::ProductId::ring(9),
         "Wrong product: this board is X99, Ring 9 is selected"},
        {"K03A000000001", std::nullopt, "Wrong product: this board is K model 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrong_product_text(c.product_sn, c.selected), c.text);
}

// Beside each colour the words: the green of a fresh assembly has its check mark and
// "Reported", a wrong product its note, an old battery its warning.
TEST_F(HomeTabTest, EachOutcomeIsSaidInWordsBesideItsColour) {
    handle_->selection = models::ProductId::ring(7);
    home().family = models::ProductFamily::Ring;
    const auto text_of = [&](Clock::time_point now) {
        items_.clear();
        DrawnFrame drawn;
        draw_frame([&] { context_->ui(Tab::Home, images_, styles_, now); }, drawn);
        return drawn.text;
    };
    handle_->statuses.push_back(complete(board("R07A000000001")));
    std::string text = text_of(kStart);
    EXPECT_NE(text.find(kReported), std::string::npos) << text;
    ASSERT_TRUE(shown("note:reported"));
    const Rect mark = items_.at("note:reported");
    EXPECT_GE(mark.max.y - mark.min.y, 72.0f) << "a large check mark";
    EXPECT_LE(mark.max.x, ImGui::GetIO().DisplaySize.x);
    EXPECT_EQ(text_of(kStart + seconds(4)).find(kReported), std::string::npos)
        << "gone with the green";

    handle_->pcbs.push_back(board("K02A000000002"));
    handle_->statuses.push_back(wrong());
    text = text_of(kStart + seconds(5));
    EXPECT_NE(text.find("Wrong product: this board is K model 1, Ring 7 is selected"),
              std::string::npos)
        << text;
    EXPECT_TRUE(shown("note:wrong-product"));
    EXPECT_EQ(text.find(kReported), std::string::npos);
    EXPECT_EQ(text_of(kStart + seconds(10)).find("Wrong product"), std::string::npos)
        << "cleared with the scans";

    handle_->batteries.push_back(battery_of(2020));
    text = text_of(kStart + seconds(11));
    EXPECT_NE(text.find("***BAD*** DO NOT USE"), std::string::npos) << text;
    EXPECT_TRUE(shown("note:bad-battery"));
}

TEST_F(HomeTabTest, IdleTimeoutHidesTheSizes) {
    click("family:Ring", kStart);
    click("size:7", kStart);
    // The size was chosen at the start, so 181 s is the first whole second past the idle limit.
    // The family choice goes too, and with it the row of sizes.
    frame(kStart + seconds(181));
    EXPECT_FALSE(handle_->selection);
    EXPECT_FALSE(shown("size:7"));
    EXPECT_TRUE(shown("family:Ring"));
}

// A font small enough that the minimum button size is what sizes the ring buttons.
class ScaledHomeTabTest : public HomeTabTest, public ::testing::WithParamInterface<float> {
  protected:
    // GetParam is static and gtest sets the value before building the fixture, so it can be used
    // for the base class arguments. The font is 8 pixels at scale 1 and 16 at scale 2.
    ScaledHomeTabTest() : HomeTabTest(8.0f * GetParam(), GetParam()) {}
};

TEST_P(ScaledHomeTabTest, SizesInPointsAreDrawnAtTheScale) {
    const float scale = GetParam();
    const ImGuiStyle& style = ImGui::GetStyle();
    home().previous_assembly = CompletedAssembly{board("ORV0000000P"), kStart};
    click("family:Ring", kStart);
    handle_->selection = models::ProductId::ring(7);  // shows the serial rows as well
    frame(kStart);

    // 64-point pictures inside the button's padding, 3 points in from the selection frame.
    const Rect ring = items_.at("family:Ring");
    EXPECT_FLOAT_EQ(ring.max.x - ring.min.x - 2 * style.FramePadding.x, 64 * scale);
    EXPECT_FLOAT_EQ(ring.max.y - ring.min.y - 2 * style.FramePadding.y, 64 * scale);
    EXPECT_FLOAT_EQ(ring.min.x, style.WindowPadding.x + 3 * scale);
    // Size buttons at their minimum of 50 × 40 points, 10 points below the pictures.
    const Rect size = items_.at("size:14");
    EXPECT_FLOAT_EQ(size.max.x - size.min.x, 50 * scale);
    EXPECT_FLOAT_EQ(size.max.y - size.min.y, 40 * scale);
    EXPECT_FLOAT_EQ(size.min.y - ring.max.y, 10 * scale + style.ItemSpacing.y);
    // The previous block keeps 10 points below its button.
    const Rect previous = items_.at("reprint:previous");
    EXPECT_FLOAT_EQ(previous.max.y, 500 * scale - style.WindowPadding.y - 10 * scale);
}

// Names the cases x1 and x2. The cast drops fractions, so adding 1.5 would collide with x1.
INSTANTIATE_TEST_SUITE_P(Scales, ScaledHomeTabTest, ::testing::Values(1.0f, 2.0f),
                         [](const auto& info) { return "x" + std::to_string(int(info.param)); });

TEST(TabContext, TitleAndShareContext) {
    using Context = pellion::testing::CountingGui;
    auto fake = std::make_unique<FakeHandle>();
    FakeHandle* handle = fake.get();
    TabContext context(std::move(fake), kStart);
    EXPECT_EQ(context.title(Tab::Home), "Home");
    // The context works on the very handle it was given, not on a copy or a wrapper.
    EXPECT_EQ(&context.handle(), handle);

    auto first = std::make_shared<Context>();
    context.share_context(first);
    // The first shared context wins: a later call must not replace it.
    context.share_context(std::make_shared<Context>());
    EXPECT_EQ(handle->container->context, first);
}

}  // namespace
}  // namespace pellion::tabs

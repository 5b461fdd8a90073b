// A frame of the History tab with its result in hand (the counts, 50 rows of a list of
// 1,000,000, the find field), built and rendered into draw lists at the window's 900 × 500
// points and 28-point text: target at most 2 ms of CPU. Floor: the same frame with an empty
// window, measured in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include "tabs/history_view.hpp"

#include "support/fake_handle.hpp"
#include "support/headless_imgui.hpp"

using namespace pellion;

namespace {

constexpr std::size_t kListRows = 1'000'000;

models::HistoryResult first_page() {
    models::HistoryResult result{.sequence = 1, .total = kListRows, .more = true};
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < models::kHistoryPageRows; ++i) {
        result.rows.push_back({.id = models::AssemblyId{static_cast<std::int64_t>(kListRows - i)},
                               .time = now,
                               .product = "R07",
                               .product_serial = fmt::format("R07A{:09}", kListRows - i),
                               .board = "12A34B56789",
                               .battery = "JA12B34567",
                               .outcome = i % 9 ? models::PairingOutcome::Reported
                                                : models::PairingOutcome::NotDelivered,
                               .labels_requested = 2,
                               .labels_printed = i % 7 ? 2u : 1u,
                               .labels_failed = i % 7 ? 0u : 1u,
                               .reprints = i % 5 ? 0u : 1u});
    }
    result.shift = models::HistoryCounts{.products = {{"R07", 112}, {"K02", 40}},
                                         .wrong_products = 2,
                                         .reports_not_delivered = 1,
                                         .labels_not_printed = 3};
    result.today = result.shift;
    return result;
}

template <class Draw>
void frames(benchmark::State& state, Draw draw) {
    testing::create_headless_imgui();
    for (auto _ : state) {
        testing::draw_frame(draw);
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
    ImGui::DestroyContext();
}

void BM_FloorEmptyFrame(benchmark::State& state) {
    frames(state, [] {});
}

void BM_HistoryFrame(benchmark::State& state) {
    testing::FakeHandle handle;
    tabs::History history;
    history.refresh(handle, std::chrono::system_clock::now());
    models::HistoryResult result = first_page();
    result.sequence = handle.history_requests.back().sequence;
    handle.history_results.push_back(std::move(result));
    const models::RecordTime now = std::chrono::system_clock::now();
    frames(state, [&] { tabs::draw_history(history, handle, now, 1.0f); });
    if (handle.history_requests.size() != 1) state.SkipWithError("rows were asked for again");
}

BENCHMARK(BM_FloorEmptyFrame)->Repetitions(5)->MeasureProcessCPUTime();
BENCHMARK(BM_HistoryFrame)->Repetitions(5)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();

// One printed copy against a private cupsd: Print-Job, the fixed 500 ms pause, then
// Get-Job-Attributes. The pause is taken off the reported time.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "support/private_cupsd.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"

using namespace pellion;
using namespace pellion::tasks::barcode_printer;

namespace {

// Sends one ready-made label through a BarcodePrinter to a CUPS server started for the run. The
// label is built before the loop, so its cost stays out of the figure, which the loop measures
// itself and hands to the library.
constexpr auto kLogTarget = "pellion::tasks::barcode_printer";
// Has to equal the pause inside print(): any difference shifts every reported time by that amount.
constexpr auto kFixedPause = std::chrono::milliseconds(500);
}  // namespace

static void BM_PrintOneCopyMinusPause(benchmark::State& state) {
    core::log::for_target(kLogTarget).set_level(spdlog::level::info);
    pellion::testing::PrivateCupsd cupsd;
    auto made = make_label("R04A1B2C3D4E5", std::chrono::system_clock::now());
    if (!made) throw std::runtime_error("label");
    const auto document = std::make_shared<const std::string>(std::move(*made));

    asio::thread_pool pool(2);
    auto [tx, rx] = core::bounded_queue<models::PrintRequest>(1);
    BarcodePrinter printer(*PrinterClient::from_uri(cupsd.printer_uri()), std::move(rx), pool);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = pellion::testing::run_task(printer.print(document));
        const auto took = std::chrono::steady_clock::now() - start - kFixedPause;
        if (!r) state.SkipWithError(r.error().one_line().c_str());
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    pool.join();
}
BENCHMARK(BM_PrintOneCopyMinusPause)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

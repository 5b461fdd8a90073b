// One write of the figures' file as the background runtime makes it (the text built from the
// registry, then a temporary file renamed over the last one), beside its floor: the same bytes
// written and renamed by hand, with no figures to collect.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "metrics/metrics_file.hpp"
#include "metrics/station_metrics.hpp"
#include "support/temp_dir.hpp"

using namespace pellion::metrics;

namespace {

// Figures with every series in use, as after a shift.
std::shared_ptr<StationMetrics> busy_figures() {
    auto figures = std::make_shared<StationMetrics>();
    for (int i = 0; i < 1000; ++i) {
        figures->scan(ScanKind::Board);
        figures->assembly(pellion::models::ProductId::ring(static_cast<std::uint8_t>(4 + i % 11)),
                          AssemblyOutcome::Reported, std::chrono::duration<double>(0.0003));
        figures->copy_sent(std::chrono::duration<double>(0.006));
        figures->label_taken();
        figures->label_ended(LabelOutcome::Printed, true);
    }
    return figures;
}

}  // namespace

static void BM_WriteMetricsFile(benchmark::State& state) {
    const pellion::testing::TempDir dir;
    auto figures = busy_figures();
    MetricsFile file(figures, dir.path(), "op");
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    for (auto _ : state) {
        figures->reprint();  // a change, so that the tick is due
        now += kMinWriteInterval;
        if (!file.tick(now)) state.SkipWithError("not written");
    }
    state.counters["bytes"] =
        static_cast<double>(std::filesystem::file_size(dir.path() / kMetricsFileName));
}
BENCHMARK(BM_WriteMetricsFile)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly();

static void BM_FigureText(benchmark::State& state) {
    auto figures = busy_figures();
    for (auto _ : state) benchmark::DoNotOptimize(figures->text());
}
BENCHMARK(BM_FigureText)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly();

// The floor: the same bytes, open, write, close and rename, nothing else.
static void BM_WriteAndRenameOnly(benchmark::State& state) {
    const pellion::testing::TempDir dir;
    const std::string text = busy_figures()->text();
    const std::string tmp = (dir.path() / "pellion.prom.tmp").string();
    const std::string target = (dir.path() / "pellion.prom").string();
    for (auto _ : state) {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            state.SkipWithError("write failed");
        ::close(fd);
        ::rename(tmp.c_str(), target.c_str());
    }
}
BENCHMARK(BM_WriteAndRenameOnly)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly();

BENCHMARK_MAIN();

// Label build: QR symbol, raster and PDF written to disk, as one request does it.

#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "support/temp_dir.hpp"
#include "tasks/barcode_printer/label.hpp"

using namespace pellion::tasks::barcode_printer;

// Times a whole label build and, separately, the QR encoding alone, so the symbol's share of the
// total can be read off. Both use the same serial.
static void BM_GenerateLabel(benchmark::State& state) {
    const pellion::testing::TempDir dir;
    const std::filesystem::path path = dir.path() / kLabelFileName;
    for (auto _ : state) {
        auto r = generate_label("R04A1B2C3D4E5", path, std::chrono::system_clock::now());
        if (!r) state.SkipWithError(r.error().one_line().c_str());
    }
    // Size of the file the iterations left at the shared path; file_size throws if there is none.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_GenerateLabel)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly();

static void BM_EncodeQrOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto qr = encode_label_qr("R04A1B2C3D4E5");
        // Keeps the otherwise unused symbol alive, so the compiler cannot drop the encoding.
        benchmark::DoNotOptimize(qr);
    }
}
BENCHMARK(BM_EncodeQrOnly)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Label build: QR symbol, raster and PDF written to disk, as one request does it.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "tasks/barcode_printer/label.hpp"

using namespace pellion::tasks::barcode_printer;

static void BM_GenerateLabel(benchmark::State& state) {
    // mkdtemp replaces the six X's in place, so this must be a writable array. From then on it
    // holds the directory's real name, which the path and the final removal both use.
    char pattern[] = "/tmp/pellion-label-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    const std::filesystem::path path = std::filesystem::path(pattern) / kLabelFileName;
    for (auto _ : state) {
        auto r = generate_label("R04A1B2C3D4E5", path, std::chrono::system_clock::now());
        if (!r) state.SkipWithError(r.error().one_line().c_str());
    }
    // Has to come before the directory is removed. Each iteration is given the same path, so this
    // is one label's size, not a sum.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_GenerateLabel)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly();

static void BM_EncodeQrOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto qr = encode_label_qr("R04A1B2C3D4E5");
        benchmark::DoNotOptimize(qr);
    }
}
// Reported in microseconds, the full label above in milliseconds.
BENCHMARK(BM_EncodeQrOnly)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

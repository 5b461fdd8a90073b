// One record through the process log to both outputs: the log file and the console, with the
// console redirected to a file.

#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/log_line_formatter.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct Outputs {
    pellion::testing::TempDir dir;
    std::FILE* console = nullptr;

    Outputs() {
        console = std::fopen((dir / "console.txt").c_str(), "a");
        if (auto installed = pellion::core::log::install(dir / "log", console); !installed) {
            std::fprintf(stderr, "install: %s\n", installed.error().one_line().c_str());
            std::exit(1);
        }
    }
    ~Outputs() {
        pellion::core::log::set_sinks({});
        std::fclose(console);
    }
};

Outputs& outputs() {
    static Outputs o;
    return o;
}

void BM_RecordToFileAndConsole(benchmark::State& state) {
    auto& out = outputs();
    // Keep the console file from growing across repetitions.
    std::fflush(out.console);
    if (::ftruncate(::fileno(out.console), 0) != 0) state.SkipWithError("ftruncate");
    int n = 0;
    for (auto _ : state) {
        LOG_INFO("pellion::tasks::barcode_scanner", "Scanned battery serial {} ({})",
                 "BT2403051234", ++n);
    }
}
BENCHMARK(BM_RecordToFileAndConsole)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// For comparison: the formatting of one line alone, and the two write(2) calls of a record of
// the same length to two files, which is the floor of a record written through to both.
void BM_FormatLine(benchmark::State& state) {
    pellion::core::log::LineFormatter formatter;
    spdlog::details::log_msg msg(spdlog::source_loc{"f.cpp", 123, "f"},
                                 "pellion::tasks::barcode_scanner", spdlog::level::info,
                                 "Scanned battery serial BT2403051234 (1)");
    spdlog::memory_buf_t out;
    for (auto _ : state) {
        out.clear();
        formatter.format(msg, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatLine)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_TwoWriteCalls(benchmark::State& state) {
    auto& out = outputs();
    int a = ::open((out.dir / "a.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    int b = ::open((out.dir / "b.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    const std::string line(126, 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(a, line.data(), line.size()));
        benchmark::DoNotOptimize(::write(b, line.data(), line.size()));
    }
    ::close(a);
    ::close(b);
}
BENCHMARK(BM_TwoWriteCalls)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

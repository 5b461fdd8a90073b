// The window's frame while another connection holds the journal's write lock for 5 s, against
// the same frames with the journal idle, both in this run: target at most 1.1×. The real
// background runtime and the Home tab in headless frames at the window's 60 frames a second
// (300 frames, 5 s), against a loopback companion and a print server that takes every job.
// Both runs do the same on the window's thread and the runtime's: an assembly scanned every
// second, "Dismiss" on an owed notice and a reprint, so that the journal has records to write
// and clicks to settle while it cannot. Each frame is timed alone (manual time); the counters
// give the median, the 99th percentile and the longest frame in milliseconds.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_stats.hpp"
#include "core/log.hpp"
#include "journal/journal.hpp"
#include "support/fake_ipp_server.hpp"
#include "support/polling.hpp"
#include "support/station_rig.hpp"

using namespace pellion;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 300;
constexpr auto kFramePeriod = std::chrono::microseconds(16'667);
constexpr auto kLockHeld = 5s;

// Holds the journal's write lock from its start for `held`, on a connection of its own.
class WriteLock {
  public:
    WriteLock(const std::filesystem::path& file, Clock::duration held)
        : thread_([this, file, held] {
              // Waits for a commit of the station's that is under way.
              SQLite::Database db(file, SQLite::OPEN_READWRITE, 10'000);
              db.exec("BEGIN IMMEDIATE");
              {
                  std::lock_guard lock(mutex_);
                  taken_ = true;
              }
              taken_changed_.notify_all();
              std::this_thread::sleep_for(held);
              db.exec("COMMIT");
          }) {
        std::unique_lock lock(mutex_);
        taken_changed_.wait(lock, [this] { return taken_; });
    }
    ~WriteLock() { thread_.join(); }

  private:
    std::mutex mutex_;
    std::condition_variable taken_changed_;
    bool taken_ = false;
    std::thread thread_;
};

void frames(benchmark::State& state, bool locked) {
    core::log::set_sinks({});  // the runtime's lines would drown the figures
    // A journal with one owed request, for "Dismiss" to settle.
    testing::TempDir journal_dir;
    const std::filesystem::path journal_file = journal_dir.path() / journal::kJournalFileName;
    {
        auto journal = journal::Journal::open(journal_dir.path());
        const journal::Entry owed[] = {
            models::LabelRequestRecord{.time = std::chrono::system_clock::now(),
                                       .key = models::LabelKey{1},
                                       .product_serial = "K03ZZZZZZZZZZ",
                                       .copies = 2}};
        if (!journal || !(*journal)->write(owed)) {
            state.SkipWithError("cannot write the journal");
            return;
        }
    }
    testing::FakeIppServer printer;
    testing::StationRig rig(
        {.runs = testing::RigPart::Station,
         .print_server_port = printer.port(),
         .override_peers = [&](background_thread::BackgroundOverrides& o) {
             o.journal.dir = [dir = journal_dir.path()]() -> core::Result<std::filesystem::path> {
                 return dir;
             };
         }});
    // Every board is a K03 of its own: "98Z76Y00001" is K03ABCDE00001.
    rig.companion.answer_mapping(
        [](const std::string& board) { return std::make_pair(200, "K03ABCDE" + board.substr(6)); });
    if (!rig.click("family:K") || !rig.click("model:2") ||
        !rig.frames_until([&] { return rig.home().unprinted.copies == 2; }, 10s)) {
        state.SkipWithError("the station did not start with the owed notice");
        return;
    }

    std::vector<double> times;
    times.reserve(kFrames);
    std::optional<WriteLock> lock;
    if (locked) lock.emplace(journal_file, kLockHeld);
    int scans = 0;
    auto next = Clock::now();
    for (auto _ : state) {
        const int frame = static_cast<int>(times.size());
        // The scanner's and the printer's work happens on the runtime's threads meanwhile.
        if (frame % 60 == 30) rig.device.type(fmt::format("98z76y{:05}", ++scans));
        const auto begin = Clock::now();
        // What the window's thread does on the operator's clicks, as its buttons do.
        if (frame == 60) rig.handle().dismiss_unprinted_labels();
        if (frame == 200 && rig.home().current_assembly)
            rig.handle().reprint_labels(rig.home().current_assembly->labels,
                                        rig.home().current_assembly->pcb.product_sn);
        rig.frame();
        const auto took = Clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        times.push_back(bench::ms(took));
        next += kFramePeriod;
        std::this_thread::sleep_until(next);
    }
    lock.reset();
    state.counters["p50_ms"] = bench::percentile(times, 0.5);
    state.counters["p99_ms"] = bench::percentile(times, 0.99);
    state.counters["max_ms"] = bench::percentile(times, 1.0);
    state.counters["assemblies"] = static_cast<double>(scans);
    // The records of the run reach the journal once the lock is free.
    if (!testing::eventually(
            [&] {
                try {
                    SQLite::Database db(journal_file, SQLite::OPEN_READONLY);
                    return db.execAndGet(
                                 "SELECT COUNT(*) FROM label_requests WHERE run_id = "
                                 "(SELECT MAX(id) FROM runs) AND purpose = 'assembly'")
                               .getInt() == scans;
                } catch (const std::exception&) {
                    return false;
                }
            },
            10s))
        state.SkipWithError("the assemblies did not reach the journal");
}

void BM_FrameJournalIdle(benchmark::State& state) {
    frames(state, false);
}
void BM_FrameJournalLocked(benchmark::State& state) {
    frames(state, true);
}

BENCHMARK(BM_FrameJournalIdle)
    ->Iterations(kFrames)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameJournalLocked)
    ->Iterations(kFrames)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

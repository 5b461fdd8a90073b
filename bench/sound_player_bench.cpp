// Outcome to sound: from the record of an outcome (a wrong product) to the first non-silent
// sample of its sound at the sound server, read from a null sink's monitor of a private
// pulseaudio. The floor, in the same run and on the same server: a bare pa_simple write (and
// drain) of the same file on a stream opened beforehand. The monitor is read in 2.5 ms pieces,
// a delay both figures share.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "sound/sound_clips.hpp"
#include "sound/sound_player.hpp"
#include "sound/sound_recorder.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTrials = 25;
constexpr models::Sound kSound = models::Sound::Look;

// Reads the sink's monitor on a thread of its own and notes when sound first comes after
// `arm`.
class MonitorWatch {
  public:
    explicit MonitorWatch(const std::string& server) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = 240;
        int error = 0;
        stream_ = pa_simple_new(server.c_str(), "bench", PA_STREAM_RECORD, "station.monitor",
                                "monitor", &spec, nullptr, &attr, &error);
        if (!stream_) {
            std::fprintf(stderr, "recording the monitor: %s\n", pa_strerror(error));
            std::exit(1);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~MonitorWatch() {
        stop_ = true;
        thread_.join();
        pa_simple_free(stream_);
    }
    void arm() {
        heard_.store(Clock::time_point{});
        armed_ = true;
    }
    // When sound first came after `arm`, waiting up to a second.
    std::optional<Clock::time_point> heard() {
        for (int i = 0; i < 1000 && heard_.load() == Clock::time_point{}; ++i)
            std::this_thread::sleep_for(1ms);
        armed_ = false;
        const auto at = heard_.load();
        if (at == Clock::time_point{}) return std::nullopt;
        return at;
    }

  private:
    void run() {
        std::int16_t piece[120];
        int error = 0;
        while (!stop_) {
            if (pa_simple_read(stream_, piece, sizeof piece, &error) < 0) return;
            const auto now = Clock::now();
            if (!armed_ || heard_.load() != Clock::time_point{}) continue;
            for (std::int16_t s : piece) {
                if (std::abs(int(s)) > 328) {
                    heard_.store(now);
                    break;
                }
            }
        }
    }
    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<Clock::time_point> heard_{};
};

}  // namespace

int main() {
    testing::PrivateSoundServer server;
    testing::TempDir state;
    MonitorWatch monitor(server.address());
    const sound::Clip clip = sound::sound_clip(kSound);

    // The floor: a bare client with the stream open already.
    const pa_sample_spec spec{PA_SAMPLE_S16LE, clip.rate, static_cast<std::uint8_t>(clip.channels)};
    int error = 0;
    pa_simple* bare = pa_simple_new(server.address().c_str(), "bench", PA_STREAM_PLAYBACK, nullptr,
                                    "floor", &spec, nullptr, nullptr, &error);
    if (!bare) {
        std::fprintf(stderr, "bare playback stream: %s\n", pa_strerror(error));
        return 1;
    }

    auto player = std::make_shared<sound::SoundPlayer>(sound::SoundPlayerConfig{
        .server = server.address(),
        .dir = [dir = state.path()]() -> core::Result<std::filesystem::path> { return dir; }});
    sound::SoundRecorder recorder(player);
    const models::PairingRecord wrong{.outcome = models::PairingOutcome::WrongProduct};
    // Connected and warm before the first trial.
    recorder.pairing_finished(wrong);
    std::this_thread::sleep_for(1s);
    if (pa_simple_write(bare, clip.pcm.data(), clip.pcm.size(), &error) < 0 ||
        pa_simple_drain(bare, &error) < 0)
        return 1;
    std::this_thread::sleep_for(500ms);

    std::vector<double> floor, station;
    for (int i = 0; i < kTrials; ++i) {
        monitor.arm();
        auto start = Clock::now();
        pa_simple_write(bare, clip.pcm.data(), clip.pcm.size(), &error);
        pa_simple_drain(bare, &error);
        if (auto at = monitor.heard()) floor.push_back(bench::ms(*at - start));
        std::this_thread::sleep_for(400ms);

        monitor.arm();
        start = Clock::now();
        recorder.pairing_finished(wrong);
        if (auto at = monitor.heard()) station.push_back(bench::ms(*at - start));
        std::this_thread::sleep_for(700ms);
    }
    pa_simple_free(bare);
    if (floor.empty() || station.empty()) {
        std::fprintf(stderr, "no sound reached the monitor\n");
        return 1;
    }
    const double f = bench::percentile(floor, 0.5), s = bench::percentile(station, 0.5);
    std::printf("outcome -> sound: median %.2f ms, p90 %.2f ms (%zu/%d heard)\n", s,
                bench::percentile(station, 0.9), station.size(), kTrials);
    std::printf("bare pa_simple write: median %.2f ms, p90 %.2f ms (%zu/%d heard)\n", f,
                bench::percentile(floor, 0.9), floor.size(), kTrials);
    bench::table_row("outcome → first sound at the sound server (null sink's monitor)",
                     fmt::format("{:.1f} ms median, {:.1f} ms p90 (floor, a bare pa_simple write "
                                 "of the same file: {:.1f} ms)",
                                 s, bench::percentile(station, 0.9), f),
                     "≤ 50 ms and ≤ 1.5× the floor");
    return 0;
}

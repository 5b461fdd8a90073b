// Writes the station's three sounds as WAV files (48 kHz, mono, 16-bit) into the folder given:
// done.wav, look.wav and failure.wav. Run at build time; the program carries the files.
//
//     pellion_make_sounds <folder>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
// Peak level of every sound: they differ in pattern, never in loudness.
constexpr double kPeak = 0.5;

using Samples = std::vector<double>;

std::size_t frames(double seconds) {
    return static_cast<std::size_t>(std::lround(seconds * kRate));
}

void silence(Samples& out, double seconds) {
    out.insert(out.end(), frames(seconds), 0.0);
}

// A short ramp at both ends keeps a note from clicking.
double edges(std::size_t i, std::size_t n, double attack, double release) {
    const double t = static_cast<double>(i) / kRate;
    const double left = static_cast<double>(n - i) / kRate;
    return std::min({1.0, t / attack, left / release});
}

// A chime note: a sine with a soft octave partial, decaying to a tenth of its level.
void chime(Samples& out, double frequency, double seconds) {
    const std::size_t n = frames(seconds);
    const double tau = seconds / std::log(10.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double phase = 2 * std::numbers::pi * frequency * t;
        const double tone = (std::sin(phase) + 0.2 * std::sin(2 * phase)) / 1.2;
        out.push_back(tone * std::exp(-t / tau) * edges(i, n, 0.004, 0.005));
    }
}

// A beep: a steady sine with a little third harmonic.
void beep(Samples& out, double frequency, double seconds) {
    const std::size_t n = frames(seconds);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / kRate;
        const double tone = (std::sin(phase) + 0.25 * std::sin(3 * phase)) / 1.25;
        out.push_back(tone * edges(i, n, 0.005, 0.005));
    }
}

// A buzz: a band-limited sawtooth whose pitch glides from `from` down to `to`.
void buzz(Samples& out, double from, double to, double seconds) {
    const std::size_t n = frames(seconds);
    constexpr int kHarmonics = 8;
    double norm = 0;
    for (int h = 1; h <= kHarmonics; ++h) norm += 1.0 / h;
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = from + (to - from) * static_cast<double>(i) / static_cast<double>(n);
        phase += 2 * std::numbers::pi * f / kRate;
        double tone = 0;
        for (int h = 1; h <= kHarmonics; ++h) tone += std::sin(h * phase) / h;
        out.push_back(tone / norm * edges(i, n, 0.01, 0.06));
    }
}

bool write_wav(const std::filesystem::path& path, const Samples& samples) {
    // Every sound at the same peak.
    double peak = 0;
    for (double s : samples) peak = std::max(peak, std::abs(s));
    std::vector<std::int16_t> pcm;
    pcm.reserve(samples.size());
    for (double s : samples) {
        const double v = std::clamp(s / peak * kPeak, -1.0, 1.0);
        pcm.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
    }
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&out](std::uint32_t v) {
        const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff),
                           char((v >> 24) & 0xff)};
        out.write(b, 4);
    };
    auto u16 = [&out](std::uint16_t v) {
        const char b[2] = {char(v & 0xff), char((v >> 8) & 0xff)};
        out.write(b, 2);
    };
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (std::int16_t s : pcm) u16(static_cast<std::uint16_t>(s));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    Samples done;  // C6 then G6: rising, bright, short
    chime(done, 1046.5, 0.12);
    silence(done, 0.03);
    chime(done, 1568.0, 0.22);

    Samples look;  // the same mid note twice
    beep(look, 740.0, 0.09);
    silence(look, 0.07);
    beep(look, 740.0, 0.09);

    Samples failure;  // low and falling, long enough to notice on a noisy floor
    buzz(failure, 200.0, 110.0, 0.6);

    const bool ok = write_wav(dir / "done.wav", done) && write_wav(dir / "look.wav", look) &&
                    write_wav(dir / "failure.wav", failure);
    if (!ok) std::fprintf(stderr, "%s: cannot write the sounds into %s\n", argv[0], argv[1]);
    return ok ? 0 : 1;
}

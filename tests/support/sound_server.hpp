#pragma once

// A sound server of the test's own: pulseaudio with a null sink "station" (48 kHz, mono), no
// hardware, on a socket in a fresh folder, and what reaches that sink recorded from its
// monitor with parec. The recording is told apart by its pattern: the bursts of sound in it,
// each with its length and dominant frequency.
//
//     PrivateSoundServer server;                   // started
//     auto recording = server.record();            // parec running
//     ... play ...
//     Heard heard = recording.stop();              // heard.sound(): "done", "look", …
//
// The server and its tools never take the sanitizer's preload that window tests run with: they
// are the system's own programs, not ours. Runs as root here (the server warns about it and goes
// on). Packages pulseaudio and pulseaudio-utils. Failures throw std::runtime_error.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace pellion::testing {

inline constexpr int kSinkRate = 48000;

// One stretch of sound between silences.
struct Burst {
    double start = 0;      // seconds into the recording
    double length = 0;     // seconds
    double frequency = 0;  // the strongest frequency, Hz
};

// What a recording held, and which of the station's sounds that pattern is.
struct Heard {
    std::vector<Burst> bursts;

    // "done": two notes, the second higher; "look": two short notes of one mid pitch;
    // "failure": one low sound of about 0.6 s; "silence"; otherwise "unknown".
    std::string sound() const {
        if (bursts.empty()) return "silence";
        if (bursts.size() == 1 && bursts[0].length > 0.45 && bursts[0].frequency < 300)
            return "failure";
        if (bursts.size() == 2) {
            const Burst& a = bursts[0];
            const Burst& b = bursts[1];
            if (b.frequency > 1.3 * a.frequency && a.frequency > 800) return "done";
            if (std::abs(a.frequency - b.frequency) < 0.05 * a.frequency && a.frequency > 500 &&
                a.frequency < 1000 && a.length < 0.15 && b.length < 0.15)
                return "look";
        }
        return "unknown";
    }
    std::string describe() const {
        std::string out;
        for (const Burst& b : bursts)
            out += "[" + std::to_string(b.start) + " s: " + std::to_string(b.length) + " s, " +
                   std::to_string(b.frequency) + " Hz] ";
        return out.empty() ? "silence" : out;
    }
    // Seconds from the recording's start to its first sound.
    std::optional<double> first_sound() const {
        if (bursts.empty()) return std::nullopt;
        return bursts.front().start;
    }
};

// The strongest frequency in `samples` between 80 Hz and 3 kHz, by the Goertzel filter
// stepped every 5 Hz.
inline double dominant_frequency(const std::int16_t* samples, std::size_t n, int rate) {
    double best = 0, best_power = -1;
    for (double f = 80; f <= 3000; f += 5) {
        const double w = 2 * std::numbers::pi * f / rate;
        const double coeff = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double s0 = samples[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best_power) {
            best_power = power;
            best = f;
        }
    }
    return best;
}

// Bursts are runs of 5 ms windows whose peak passes 1 % of full scale; gaps shorter than
// 15 ms do not split one.
inline Heard hear(const std::vector<std::int16_t>& samples, int rate = kSinkRate) {
    const std::size_t window = static_cast<std::size_t>(rate / 200);
    const std::size_t max_gap = 3;
    constexpr int kThreshold = 328;
    std::vector<bool> loud;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        int peak = 0;
        for (std::size_t i = at; i < at + window; ++i)
            peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        loud.push_back(peak > kThreshold);
    }
    Heard heard;
    std::size_t i = 0;
    while (i < loud.size()) {
        if (!loud[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1, quiet = 0;
        for (std::size_t j = i + 1; j < loud.size() && quiet <= max_gap; ++j) {
            if (loud[j]) {
                end = j + 1;
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        const std::size_t first = i * window, count = (end - i) * window;
        heard.bursts.push_back({static_cast<double>(first) / rate,
                                static_cast<double>(count) / rate,
                                dominant_frequency(samples.data() + first, count, rate)});
        i = end;
    }
    return heard;
}

class PrivateSoundServer {
  public:
    PrivateSoundServer() { start(); }
    ~PrivateSoundServer() { stop(); }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // The address clients are given: "unix:<folder>/sock".
    std::string address() const { return "unix:" + socket().string(); }
    const std::filesystem::path& folder() const { return dir_.path(); }

    void start() {
        if (server_) return;
        std::filesystem::create_directories(dir_ / "rt");
        std::filesystem::create_directories(dir_ / "server");
        server_ = std::make_unique<ChildProcess>(
            "/usr/bin/pulseaudio",
            std::map<std::string, std::optional<std::string>>{
                {"HOME", dir_.path().string()},
                {"PULSE_RUNTIME_PATH", (dir_ / "rt").string()},
                {"PULSE_SERVER", std::nullopt}},
            dir_ / "server",
            std::vector<std::string>{
                "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                "--load=module-null-sink sink_name=station format=s16le rate=48000 channels=1",
                "--load=module-native-protocol-unix socket=" + socket().string() +
                    " auth-anonymous=1"});
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(socket()) &&
                run("pactl -s " + quote(address()) + " set-default-sink station").status == 0)
                return;
            if (server_->wait_for_exit(std::chrono::milliseconds(25))) break;
        }
        throw std::runtime_error("pulseaudio did not start: " + server_->stderr_text());
    }
    // Ends the server at once, as a crash or a logout does.
    void stop() {
        if (!server_) return;
        kill(server_->pid(), SIGKILL);
        server_->wait_for_exit(std::chrono::seconds(5));
        server_.reset();
        std::error_code ec;
        std::filesystem::remove(socket(), ec);
    }

    class Recording {
      public:
        Recording(const PrivateSoundServer& server, const std::filesystem::path& file)
            : file_(file) {
            fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd_ < 0) throw std::runtime_error("cannot create " + file.string());
            const auto out = file.parent_path() / (file.stem().string() + "-parec");
            std::filesystem::create_directories(out);
            parec_ = std::make_unique<ChildProcess>(
                "/usr/bin/parec", std::map<std::string, std::optional<std::string>>{}, out,
                std::vector<std::string>{"-s", server.address(), "-d", "station.monitor",
                                         "--format=s16le", "--rate=48000", "--channels=1",
                                         "--latency-msec=10", "--raw"},
                fd_);
            // The monitor sends silence while nothing plays: bytes in the file mean it runs.
            for (int i = 0; i < 400; ++i) {
                std::error_code ec;
                if (std::filesystem::file_size(file_, ec) > 0 && !ec) return;
                if (parec_->wait_for_exit(std::chrono::milliseconds(10))) break;
            }
            throw std::runtime_error("parec did not start: " + parec_->stderr_text());
        }
        ~Recording() {
            if (fd_ >= 0) ::close(fd_);
        }
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

        // Stops recording and tells what was heard.
        Heard stop() { return hear(samples()); }
        // Stops recording; the samples as recorded.
        std::vector<std::int16_t> samples() {
            if (parec_) {
                kill(parec_->pid(), SIGINT);
                parec_->wait_for_exit(std::chrono::seconds(5));
                parec_.reset();
            }
            const std::string bytes = read_file(file_);
            std::vector<std::int16_t> out(bytes.size() / 2);
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] =
                    static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                              static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
            return out;
        }

      private:
        std::filesystem::path file_;
        int fd_ = -1;
        std::unique_ptr<ChildProcess> parec_;
    };

    // Records the sink from now on, into a file of the server's folder.
    std::unique_ptr<Recording> record() {
        return std::make_unique<Recording>(
            *this, dir_ / ("recording-" + std::to_string(++recordings_) + ".raw"));
    }

  private:
    std::filesystem::path socket() const { return dir_ / "sock"; }

    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    int recordings_ = 0;
};

}  // namespace pellion::testing

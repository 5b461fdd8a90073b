#pragma once

// Plays the station's sounds through the desktop's sound server (PulseAudio's client library;
// PipeWire serves the same), on a thread of its own, and keeps the operator's choice of sound
// on or off in the state folder.
//
// Nothing waits for a sound: `play` leaves the sound for the thread and returns. One sound
// plays at a time; a new one cuts the one playing. A server that is missing or goes away is
// one INFO line, and silence; it is tried again with the next sound, at most every `retry`.
//
// The sound server, as the thread sees it (`server_`):
//   NotTried    nothing asked yet                      -> Connecting  (connect, at a sound)
//   Connecting  the context is on its way             -> Ready       (on_context_state)
//                                                      -> Missing     (lost, then run's pass)
//   Ready       a stream may play                      -> Missing     (lost: the server went)
//   Missing     silent; the next sound after `retry`  -> Connecting  (connect)
// A sound is `pending_` from `start` until its stream plays it; a newer one cuts it (`cut`).
//
// Invariants: nothing but the thread touches libpulse; `play` and `set_sound_on` only leave
// their word under `mutex_` and wake the loop; one INFO line per stretch without a server.
// Lock order: `mutex_` alone, never held across a libpulse call.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "models/station_sound.hpp"
#include "station/sound_switch.hpp"

struct pa_context;
struct pa_mainloop;
struct pa_stream;

namespace pellion::sound {

// The file in the state folder that keeps the operator's choice: "on" or "off".
inline constexpr const char* kSoundChoiceFile = "sound";
inline constexpr auto kSoundServerRetry = std::chrono::seconds(30);
// A sound that could not start within this long (a slow connection) is dropped: late, it
// would belong to another scan.
inline constexpr auto kSoundStale = std::chrono::seconds(1);

using SoundClock = std::function<std::chrono::steady_clock::time_point()>;

struct SoundPlayerConfig {
    // The sound server's address ("unix:/run/user/1000/pulse/native"); empty: the desktop's, as
    // the client library finds it ($PULSE_SERVER, the user's session). Never started on demand.
    std::string server{};
    // The folder the operator's choice is kept in: the state folder.
    std::function<core::Result<std::filesystem::path>()> dir{};
    // Sound on or off while the operator has not chosen.
    bool on_by_default = true;
    std::chrono::steady_clock::duration retry = kSoundServerRetry;
    // Told of each sound handed to the server (the figures); called on the player's thread.
    std::function<void(models::Sound)> played{};
    SoundClock clock = [] { return std::chrono::steady_clock::now(); };
};

// The choice kept in `dir`: nothing when there is none (or it cannot be read).
std::optional<bool> read_sound_choice(const std::filesystem::path& dir);
// Keeps the choice in `dir` (made if missing, 0700): a file of the owner's alone (0600), never
// written through a link.
core::Result<void> write_sound_choice(const std::filesystem::path& dir, bool on);

// Plays a sound; never waits.
class SoundOutput {
  public:
    virtual ~SoundOutput() = default;
    virtual void play(models::Sound sound) = 0;
};

class SoundPlayer final : public station::SoundSwitch, public SoundOutput {
  public:
    explicit SoundPlayer(SoundPlayerConfig config = {});
    // Cuts a sound still playing and ends the thread.
    ~SoundPlayer() override;
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Plays `sound` unless the operator silenced the station; never waits.
    void play(models::Sound sound) override;

    bool sound_on() const override { return on_.load(); }
    // Turning sound off also cuts the sound playing. The choice is kept for the next start.
    void set_sound_on(bool on) override;

  private:
    struct Commands;
    enum class Server { NotTried, Connecting, Ready, Missing };

    void run();
    void handle(Commands commands);
    void keep_choice(bool on);
    void connect();
    void start(models::Sound sound);
    void cut();
    void lost(std::string reason);
    void tear_down();

    static void on_context_state(pa_context* context, void* self);
    static void on_stream_state(pa_stream* stream, void* self);
    static void on_drained(pa_stream* stream, int success, void* self);

    SoundPlayerConfig config_;
    std::atomic<bool> on_;

    // Left for the thread by `play` and `set_sound_on`.
    std::mutex mutex_;
    std::optional<models::Sound> wanted_;
    std::chrono::steady_clock::time_point wanted_at_{};
    std::optional<bool> choice_;
    bool chosen_ = false;
    bool stopping_ = false;

    // The thread's own.
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    Server server_ = Server::NotTried;
    bool broken_ = false;
    std::string broken_reason_;
    std::optional<std::chrono::steady_clock::time_point> last_attempt_;
    std::optional<models::Sound> pending_;
    std::chrono::steady_clock::time_point pending_at_{};
    std::uint64_t drains_asked_ = 0;
    std::uint64_t drains_done_ = 0;
    bool choice_write_failed_ = false;
    bool reported_missing_ = false;

    std::thread thread_;
};

}  // namespace pellion::sound

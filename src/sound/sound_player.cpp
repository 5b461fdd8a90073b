#include "sound/sound_player.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/state_dir.hpp"
#include "sound/sound_clips.hpp"

namespace pellion::sound {

struct SoundPlayer::Commands {
    bool stop = false;
    std::optional<models::Sound> sound;
    std::chrono::steady_clock::time_point sound_at{};
    std::optional<bool> choice;
};

namespace {

constexpr auto kLogTarget = "pellion::sound";
// The sink's latency the stream asks for: low, so a sound starts at once; the sounds are
// written whole, so nothing underruns.
constexpr auto kTargetLatency = std::chrono::milliseconds(20);

// An operation is a reference the caller has to release, or null when the request failed.
// Releasing it does not cancel the request.
void unref(pa_operation* operation) {
    if (operation) pa_operation_unref(operation);
}

std::string context_error(pa_context* context) {
    return context ? pa_strerror(pa_context_errno(context)) : "no connection";
}

}  // namespace

std::optional<bool> read_sound_choice(const std::filesystem::path& dir) {
    const auto path = dir / kSoundChoiceFile;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            LOG_WARN(kLogTarget, "Reading the sound choice {}: {}", path.string(),
                     core::Error::from_errno(errno).message());
        return std::nullopt;
    }
    std::array<char, 16> buffer{};
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    std::string_view text(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text == "on") return true;
    if (text == "off") return false;
    LOG_WARN(kLogTarget, "Ignoring the sound choice {}: neither \"on\" nor \"off\"", path.string());
    return std::nullopt;
}

core::Result<void> write_sound_choice(const std::filesystem::path& dir, bool on) {
    if (auto made = core::create_private_dir(dir); !made)
        return core::fail("Keeping the sound choice", made.error());
    // Replaced whole under a fresh name: 0600, and never written through a planted link.
    return core::replace_file(dir / kSoundChoiceFile, on ? "on\n" : "off\n");
}

SoundPlayer::SoundPlayer(SoundPlayerConfig config)
    : config_(std::move(config)), on_(config_.on_by_default) {
    if (!config_.dir) config_.dir = [] { return core::choose_state_dir(); };
    loop_ = pa_mainloop_new();
    if (!loop_) {
        LOG_WARN(kLogTarget, "Sounds are off: the sound client cannot start its loop");
        return;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pellion-sound");
        run();
    });
}

SoundPlayer::~SoundPlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The flag is set before the wake-up so that the woken thread finds it. The loop is freed only
    // after the join, since run still needs it for its last tear_down.
    if (loop_) pa_mainloop_wakeup(loop_);
    if (thread_.joinable()) thread_.join();
    if (loop_) pa_mainloop_free(loop_);
}

void SoundPlayer::play(models::Sound sound) {
    if (!on_.load() || !loop_) return;
    {
        std::lock_guard lock(mutex_);
        wanted_ = sound;
        wanted_at_ = config_.clock();
    }
    pa_mainloop_wakeup(loop_);
}

void SoundPlayer::set_sound_on(bool on) {
    on_.store(on);
    if (!loop_) return;
    {
        std::lock_guard lock(mutex_);
        choice_ = on;
        chosen_ = true;
        // Drops a sound the thread has not taken yet. One that is already pending or playing is
        // dropped by cut, on the thread.
        if (!on) wanted_.reset();
    }
    pa_mainloop_wakeup(loop_);
}

void SoundPlayer::run() {
    if (auto dir = config_.dir()) {
        const std::optional<bool> kept = read_sound_choice(*dir);
        std::lock_guard lock(mutex_);
        // A click before the file was read is the newer word.
        if (kept && !chosen_) on_.store(*kept);
    }
    // Connecting now spares the first sound the wait. With sound off, no server is contacted until
    // a sound is asked for with sound on again.
    if (on_.load()) connect();
    for (;;) {
        Commands commands;
        {
            std::lock_guard lock(mutex_);
            commands.stop = stopping_;
            commands.sound = std::exchange(wanted_, std::nullopt);
            commands.sound_at = wanted_at_;
            commands.choice = std::exchange(choice_, std::nullopt);
        }
        // Dealt with before the commands, so that a sound taken in this same pass meets
        // Server::Missing and the retry interval instead of a dead stream.
        if (broken_) {
            broken_ = false;
            tear_down();
            if (!reported_missing_) {
                LOG_INFO(kLogTarget,
                         "No sound server ({}): the station is silent and tries again with the "
                         "next sound, at most every {} s",
                         broken_reason_,
                         std::chrono::duration_cast<std::chrono::seconds>(config_.retry).count());
                reported_missing_ = true;
            }
            server_ = Server::Missing;
            pending_.reset();
        }
        // The operator's last click is kept even when the station closes right after it.
        if (commands.stop) {
            if (commands.choice) keep_choice(*commands.choice);
            break;
        }
        handle(std::move(commands));
        // Blocks until there is something to dispatch or pa_mainloop_wakeup is called. A wake-up
        // sent before the wait begins still ends it, so a request left just after the snapshot is
        // not overlooked.
        if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    tear_down();
}

void SoundPlayer::handle(Commands commands) {
    if (commands.choice) {
        keep_choice(*commands.choice);
        if (!*commands.choice) cut();
    }
    // on_ is read again because sound may have been turned off after play left its request.
    if (!commands.sound || !on_.load()) return;
    switch (server_) {
        case Server::Ready:
            start(*commands.sound);
            return;
        case Server::Connecting:
            // Only the newest sound waits for the connection; on_stream_state starts it once the
            // stream is ready.
            pending_ = commands.sound;
            pending_at_ = commands.sound_at;
            return;
        case Server::NotTried:
        case Server::Missing:
            // The interval runs from the start of the last attempt, not from its failure. With a
            // retry of 30 s and an attempt at 0 s, a sound at 12 s is dropped and one at 31 s
            // connects again.
            if (last_attempt_ && config_.clock() - *last_attempt_ < config_.retry) return;
            pending_ = commands.sound;
            pending_at_ = commands.sound_at;
            connect();
            return;
    }
}

void SoundPlayer::keep_choice(bool on) {
    LOG_INFO(kLogTarget, "Sound {}", on ? "on" : "off");
    auto dir = config_.dir();
    core::Result<void> kept =
        dir ? write_sound_choice(*dir, on) : core::Result<void>(std::unexpected(dir.error()));
    if (!kept && !choice_write_failed_)
        LOG_WARN(kLogTarget, "Keeping the sound choice for the next start: {}", kept.error());
    choice_write_failed_ = !kept;
}

void SoundPlayer::connect() {
    // Set before anything can fail, so that an attempt that ends at once is held to the retry
    // interval too.
    last_attempt_ = config_.clock();
    server_ = Server::Connecting;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Pellion");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "pellion");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "pellion");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Pellion", properties);
    pa_proplist_free(properties);
    if (!context_) {
        lost("the sound client cannot make a connection");
        return;
    }
    pa_context_set_state_callback(context_, &SoundPlayer::on_context_state, this);
    const char* server = config_.server.empty() ? nullptr : config_.server.c_str();
    // Never start a server of our own: the desktop's is the one the operator hears.
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        lost(context_error(context_));
}

void SoundPlayer::on_context_state(pa_context* context, void* self_pointer) {
    auto& self = *static_cast<SoundPlayer*>(self_pointer);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            const Clip format = sound_clip(models::Sound::Done);
            const pa_sample_spec spec{PA_SAMPLE_S16LE, format.rate,
                                      static_cast<std::uint8_t>(format.channels)};
            self.stream_ = pa_stream_new(context, "Station sounds", &spec, nullptr);
            if (!self.stream_) {
                self.lost(context_error(context));
                return;
            }
            pa_stream_set_state_callback(self.stream_, &SoundPlayer::on_stream_state, self_pointer);
            const auto usec = std::chrono::microseconds(kTargetLatency).count();
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(usec, &spec));
            attr.prebuf = static_cast<std::uint32_t>(-1);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            // Corked between sounds, so that an idle station keeps no sound device awake.
            const auto flags =
                static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
            if (pa_stream_connect_playback(self.stream_, nullptr, &attr, flags, nullptr, nullptr) <
                0)
                self.lost(context_error(context));
            return;
        }
        case PA_CONTEXT_FAILED:
            self.lost(context_error(context));
            return;
        case PA_CONTEXT_TERMINATED:
            self.lost("the connection was closed");
            return;
        default:
            return;
    }
}

void SoundPlayer::on_stream_state(pa_stream* stream, void* self_pointer) {
    auto& self = *static_cast<SoundPlayer*>(self_pointer);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY: {
            // Ready waits for the stream, not just the context, because start writes to the stream
            // straight away.
            self.server_ = Server::Ready;
            if (self.reported_missing_) {
                LOG_INFO(kLogTarget, "Sound server answered");
                self.reported_missing_ = false;
            } else {
                LOG_DEBUG(kLogTarget, "Connected to the sound server");
            }
            // Taken out whether or not it is played, so that a stale sound cannot come back with a
            // later connection.
            const auto pending = std::exchange(self.pending_, std::nullopt);
            if (pending && self.on_.load() &&
                self.config_.clock() - self.pending_at_ <= kSoundStale)
                self.start(*pending);
            return;
        }
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            self.lost(context_error(self.context_));
            return;
        default:
            return;
    }
}

// After two sounds in quick succession drains_asked_ is 2: the first reply brings drains_done_ to
// 1 and leaves the stream running, the second corks it. The success flag is ignored, since a
// failed drain has to be counted as well to keep the two in step.
void SoundPlayer::on_drained(pa_stream*, int, void* self_pointer) {
    auto& self = *static_cast<SoundPlayer*>(self_pointer);
    // Replies come in order: only the last sound's drain corks the stream.
    if (++self.drains_done_ == self.drains_asked_ && self.stream_)
        unref(pa_stream_cork(self.stream_, 1, nullptr, nullptr));
}

void SoundPlayer::start(models::Sound sound) {
    const Clip clip = sound_clip(sound);
    if (!stream_ || clip.pcm.empty()) return;
    // What is still queued of the sound before goes: the new outcome is the news.
    unref(pa_stream_flush(stream_, nullptr, nullptr));
    // The samples are the program's own and outlive the stream: no copy.
    if (pa_stream_write(
            stream_, clip.pcm.data(), clip.pcm.size(), [](void*) {}, 0, PA_SEEK_RELATIVE) < 0) {
        lost(context_error(context_));
        return;
    }
    unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
    // Draining starts the sound at once, whatever the server would prebuffer.
    ++drains_asked_;
    unref(pa_stream_drain(stream_, &SoundPlayer::on_drained, this));
    LOG_DEBUG(kLogTarget, "Playing the {} sound", models::sound_word(sound));
    if (config_.played) config_.played(sound);
}

// Silences both a sound waiting for the connection and one being played. The connection stays open
// with its stream corked, so turning sound on again needs no new one.
void SoundPlayer::cut() {
    pending_.reset();
    if (server_ != Server::Ready || !stream_) return;
    unref(pa_stream_flush(stream_, nullptr, nullptr));
    unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
}

// Only marks the failure, because it can be called from a callback of the very context or stream
// that has to be released. The first reason is kept and later ones are ignored until run has
// cleaned up. The wake-up brings run to that point without waiting for another event.
void SoundPlayer::lost(std::string reason) {
    if (broken_) return;
    broken_ = true;
    broken_reason_ = std::move(reason);
    pa_mainloop_wakeup(loop_);
}

// The callbacks are removed first, so that disconnecting does not report itself through lost as a
// new failure. The stream goes before the context it belongs to. With nothing connected this does
// no harm, which run relies on when it ends.
void SoundPlayer::tear_down() {
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // Drains the old stream never answered would otherwise keep drains_asked_ ahead, and the next
    // stream would never be corked by on_drained.
    drains_asked_ = drains_done_ = 0;
}

}  // namespace pellion::sound

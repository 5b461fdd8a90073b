// The station's sounds and their player against a real sound server of the test's own (a
// private pulseaudio with a null sink, recorded from its monitor): each sound is heard as its
// pattern, a new one cuts the one playing, a missing or vanished server is one INFO line and
// silence until it is tried again, and the operator's silence holds across a restart.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "sound/sound_clips.hpp"
#include "sound/sound_player.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/polling.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

constexpr const char* kMissingLine = "INFO|pellion::sound|No sound server";

std::vector<std::int16_t> clip_samples(models::Sound sound) {
    const sound::Clip clip = sound::sound_clip(sound);
    std::vector<std::int16_t> out(clip.pcm.size() / 2);
    std::memcpy(out.data(), clip.pcm.data(), out.size() * 2);
    return out;
}

// A clock the test moves.
struct TestClock {
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> ticks =
        std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(
            std::chrono::steady_clock::now().time_since_epoch().count());
    sound::SoundClock clock() const {
        return [t = ticks] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(*t));
        };
    }
    void advance(std::chrono::steady_clock::duration d) { *ticks += d.count(); }
};

class SoundPlayerTest : public ::testing::Test {
  protected:
    sound::SoundPlayerConfig config(const std::string& address) {
        return {.server = address,
                .dir = [state = dir / "state"]() -> core::Result<fs::path> { return state; },
                .played = [this](models::Sound) { ++played; },
                .clock = clock.clock()};
    }
    // Plays `sound` into a recording and tells what it was heard as.
    support::Heard heard_playing(sound::SoundPlayer& player, models::Sound sound,
                                 std::chrono::milliseconds after = 900ms) {
        auto recording = server.record();
        player.play(sound);
        std::this_thread::sleep_for(after);
        return recording->stop();
    }

    support::LogCapture logs;
    support::TempDir dir;
    support::PrivateSoundServer server;
    TestClock clock;
    std::atomic<int> played{0};
};

}  // namespace

// The files the build made read back as 48 kHz mono, and each one's pattern is what the
// recordings are judged by.
TEST(SoundClips, EachSoundHasItsOwnPattern) {
    const std::vector<std::pair<models::Sound, std::string>> cases = {
        {models::Sound::Done, "done"},
        {models::Sound::Look, "look"},
        {models::Sound::Failure, "failure"}};
    for (const auto& [sound, expected] : cases) {
        SCOPED_TRACE(expected);
        const sound::Clip clip = sound::sound_clip(sound);
        EXPECT_EQ(clip.rate, 48000u);
        EXPECT_EQ(clip.channels, 1u);
        EXPECT_LT(clip.seconds(), 0.7);
        const support::Heard heard = support::hear(clip_samples(sound));
        EXPECT_EQ(heard.sound(), expected) << heard.describe();
    }
    EXPECT_NEAR(sound::sound_clip(models::Sound::Failure).seconds(), 0.6, 0.01);
    // Told apart by pattern, not loudness: the same peak level.
    for (models::Sound sound : models::kSounds) {
        int peak = 0;
        for (std::int16_t s : clip_samples(sound)) peak = std::max(peak, std::abs(int(s)));
        EXPECT_NEAR(peak, 16384, 1700) << models::sound_word(sound);
    }
}

TEST(SoundClips, ReadingRejectsWhatIsNotSixteenBitPcm) {
    const std::string text = "RIFF\x10\0\0\0WAVEdata\0\0\0\0";
    EXPECT_FALSE(sound::read_wav(std::as_bytes(std::span(text.data(), text.size()))));
    const std::string junk = "not a wav file at all";
    EXPECT_FALSE(sound::read_wav(std::as_bytes(std::span(junk.data(), junk.size()))));
}

TEST_F(SoundPlayerTest, EachSoundReachesTheServerAsItsPattern) {
    sound::SoundPlayer player(config(server.address()));
    for (models::Sound sound : models::kSounds) {
        SCOPED_TRACE(models::sound_word(sound));
        const support::Heard heard = heard_playing(player, sound);
        EXPECT_EQ(heard.sound(), models::sound_word(sound)) << heard.describe();
    }
    EXPECT_EQ(played.load(), 3);
    EXPECT_EQ(logs->count_containing(kMissingLine), 0u);
}

TEST_F(SoundPlayerTest, ANewSoundCutsTheOnePlaying) {
    sound::SoundPlayer player(config(server.address()));
    auto recording = server.record();
    player.play(models::Sound::Failure);
    std::this_thread::sleep_for(150ms);
    player.play(models::Sound::Look);
    std::this_thread::sleep_for(900ms);
    const support::Heard heard = recording->stop();
    // The buzz alone lasts 0.6 s: cut after about 0.15 s, the look sound follows at once (its
    // first note may join the cut buzz) and ends the recording.
    ASSERT_GE(heard.bursts.size(), 2u) << heard.describe();
    const support::Burst& first = heard.bursts.front();
    const support::Burst& last = heard.bursts.back();
    EXPECT_LT(last.start + last.length - first.start, 0.55) << heard.describe();
    EXPECT_NEAR(last.frequency, 740, 30) << heard.describe();
    EXPECT_LT(last.length, 0.15) << heard.describe();
}

// No server: one INFO line and silence, the next sounds within the retry time try nothing;
// after it, a server that has come up is found with the next sound. A server that goes away
// later is one line again.
TEST_F(SoundPlayerTest, MissingOrVanishedServerIsOneLineAndSilenceUntilTriedAgain) {
    server.stop();
    sound::SoundPlayer player(config(server.address()));
    ASSERT_TRUE(support::eventually([&] { return logs->count_containing(kMissingLine) == 1; }));
    player.play(models::Sound::Look);
    player.play(models::Sound::Failure);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs->count_containing(kMissingLine), 1u);
    EXPECT_EQ(played.load(), 0);

    server.start();
    // Still within 30 s of the last try: silence, nothing tried.
    EXPECT_EQ(heard_playing(player, models::Sound::Look, 500ms).sound(), "silence");
    clock.advance(31s);
    const support::Heard heard = heard_playing(player, models::Sound::Done);
    EXPECT_EQ(heard.sound(), "done") << heard.describe();
    EXPECT_EQ(logs->count_containing("INFO|pellion::sound|Sound server answered"), 1u);

    server.stop();
    ASSERT_TRUE(support::eventually([&] { return logs->count_containing(kMissingLine) == 2; }));
    player.play(models::Sound::Look);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs->count_containing(kMissingLine), 2u);
}

TEST_F(SoundPlayerTest, SilencedStaysSilentAcrossARestart) {
    {
        sound::SoundPlayer player(config(server.address()));
        EXPECT_TRUE(player.sound_on());
        player.set_sound_on(false);
        EXPECT_FALSE(player.sound_on());
        EXPECT_EQ(heard_playing(player, models::Sound::Failure).sound(), "silence");
    }
    const fs::path kept = dir / "state" / sound::kSoundChoiceFile;
    ASSERT_TRUE(fs::exists(kept));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        sound::SoundPlayer player(config(server.address()));
        ASSERT_TRUE(support::eventually([&] { return !player.sound_on(); }));
        EXPECT_EQ(heard_playing(player, models::Sound::Done).sound(), "silence");
        player.set_sound_on(true);
    }
    sound::SoundPlayer player(config(server.address()));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(player.sound_on());
    EXPECT_EQ(heard_playing(player, models::Sound::Look).sound(), "look");
}

// Turning sound off cuts the sound playing.
TEST_F(SoundPlayerTest, SilencingCutsTheSoundPlaying) {
    sound::SoundPlayer player(config(server.address()));
    auto recording = server.record();
    player.play(models::Sound::Failure);
    std::this_thread::sleep_for(150ms);
    player.set_sound_on(false);
    std::this_thread::sleep_for(800ms);
    const support::Heard heard = recording->stop();
    ASSERT_EQ(heard.bursts.size(), 1u) << heard.describe();
    EXPECT_LT(heard.bursts[0].length, 0.4) << heard.describe();
}

// The choice is never read or written through a link planted in the state folder: a planted
// link is not followed (the default stands) and the next choice replaces the link with a file
// of the station's own, the link's target untouched.
TEST(SoundChoice, NeverWrittenThroughALink) {
    support::TempDir dir;
    const fs::path target = dir / "elsewhere";
    support::write_file(target, "off");
    const fs::path choice = dir / sound::kSoundChoiceFile;
    fs::create_symlink(target, choice);
    EXPECT_EQ(sound::read_sound_choice(dir.path()), std::nullopt);
    ASSERT_TRUE(sound::write_sound_choice(dir.path(), true));
    EXPECT_EQ(support::read_file(target), "off");
    EXPECT_FALSE(fs::is_symlink(choice));
    EXPECT_EQ(fs::status(choice).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(sound::read_sound_choice(dir.path()), true);

    ASSERT_TRUE(sound::write_sound_choice(dir / "new", false));
    EXPECT_EQ(sound::read_sound_choice(dir / "new"), false);
    ASSERT_TRUE(sound::write_sound_choice(dir / "new", true));
    EXPECT_EQ(sound::read_sound_choice(dir / "new"), true);
}

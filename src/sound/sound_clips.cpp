#include "sound/sound_clips.hpp"

#include <cstring>
#include <string_view>

extern "C" {
extern const unsigned char pellion_sound_done[];
extern const std::size_t pellion_sound_done_size;
extern const unsigned char pellion_sound_look[];
extern const std::size_t pellion_sound_look_size;
extern const unsigned char pellion_sound_failure[];
extern const std::size_t pellion_sound_failure_size;
}

namespace pellion::sound {
namespace {

// Joins the bytes lowest first, whatever the host's byte order: 80 BB 00 00 gives 0xBB80, which is
// 48000. The caller must have made sure that four bytes exist from `at` on.
std::uint32_t u32_at(std::span<const std::byte> b, std::size_t at) {
    return std::to_integer<std::uint32_t>(b[at]) | std::to_integer<std::uint32_t>(b[at + 1]) << 8 |
           std::to_integer<std::uint32_t>(b[at + 2]) << 16 |
           std::to_integer<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t u16_at(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) |
                                      std::to_integer<unsigned>(b[at + 1]) << 8);
}

bool tag_at(std::span<const std::byte> b, std::size_t at, std::string_view tag) {
    return b.size() >= at + 4 && std::memcmp(b.data() + at, tag.data(), 4) == 0;
}

std::span<const std::byte> bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(data), size};
}

}  // namespace

std::span<const std::byte> sound_wav(models::Sound sound) {
    switch (sound) {
        case models::Sound::Done:
            return bytes(pellion_sound_done, pellion_sound_done_size);
        case models::Sound::Look:
            return bytes(pellion_sound_look, pellion_sound_look_size);
        case models::Sound::Failure:
            return bytes(pellion_sound_failure, pellion_sound_failure_size);
    }
    return {};
}

// Written by hand: the RIFF chunk walk of a plain PCM file is a few lines, and the only files
// read are the program's own (and the tests' recordings).
core::Result<Clip> read_wav(std::span<const std::byte> wav) {
    if (!tag_at(wav, 0, "RIFF") || !tag_at(wav, 8, "WAVE")) return core::fail("Not a WAV file");
    Clip clip;
    bool have_format = false;
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        const std::uint32_t size = u32_at(wav, at + 4);
        const std::size_t body = at + 8;
        if (size > wav.size() - body) return core::fail("WAV chunk runs past the end of the file");
        if (tag_at(wav, at, "fmt ")) {
            if (size < 16) return core::fail("WAV format chunk too short");
            if (u16_at(wav, body) != 1 || u16_at(wav, body + 14) != 16)
                return core::fail("WAV file is not 16-bit PCM");
            clip.channels = u16_at(wav, body + 2);
            clip.rate = u32_at(wav, body + 4);
            have_format = clip.channels > 0 && clip.rate > 0;
        } else if (tag_at(wav, at, "data")) {
            if (!have_format) return core::fail("WAV data before its format");
            clip.pcm = wav.subspan(body, size);
            return clip;
        }
        at = body + size + (size & 1u);
    }
    return core::fail("WAV file without samples");
}

Clip sound_clip(models::Sound sound) {
    auto clip = read_wav(sound_wav(sound));
    return clip ? *clip : Clip{};
}

}  // namespace pellion::sound

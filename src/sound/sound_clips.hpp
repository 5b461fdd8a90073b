#pragma once

// The station's sounds as the program carries them: WAV files made at build time
// (make_sounds.cpp), and the samples inside them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "models/station_sound.hpp"

namespace pellion::sound {

// 16-bit little-endian PCM samples and their format.
struct Clip {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::span<const std::byte> pcm{};

    std::size_t frames() const { return channels ? pcm.size() / (2u * channels) : 0; }
    double seconds() const { return rate ? static_cast<double>(frames()) / rate : 0.0; }
};

// The sound's WAV file, as built into the program.
std::span<const std::byte> sound_wav(models::Sound sound);

// The samples of a WAV file holding 16-bit PCM; an error for anything else.
core::Result<Clip> read_wav(std::span<const std::byte> wav);

// The sound's samples (the program's own files always read).
Clip sound_clip(models::Sound sound);

}  // namespace pellion::sound

#pragma once

// The station's three sounds, told apart by their pattern.

#include <array>
#include <string_view>

namespace pellion::models {

enum class Sound {
    // A rising two-note chime: an assembly reported and its labels asked of the printer.
    Done,
    // Two short mid notes: a scan to look at (wrong product, outdated battery, unknown barcode).
    Look,
    // A low falling buzz: something did not get through (report, labels, scanner).
    Failure,
};

inline constexpr std::array<Sound, 3> kSounds{Sound::Done, Sound::Look, Sound::Failure};

// The sound's name in the figures and the log: "done", "look", "failure".
inline constexpr std::string_view sound_word(Sound sound) {
    switch (sound) {
        case Sound::Done:
            return "done";
        case Sound::Look:
            return "look";
        case Sound::Failure:
            return "failure";
    }
    return "unknown";
}

}  // namespace pellion::models

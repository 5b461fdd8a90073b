#pragma once

// The operator's switch for the station's sounds, shared by the window and the player.

namespace pellion::station {

// Sound on or off, as the operator chose. Safe from any thread; neither call waits.
class SoundSwitch {
  public:
    virtual ~SoundSwitch() = default;
    virtual bool sound_on() const = 0;
    virtual void set_sound_on(bool on) = 0;
};

}  // namespace pellion::station

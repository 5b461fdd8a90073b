#pragma once

// The scanner's input device: opening and grabbing it through libevdev, and reading its
// events without waiting.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <libevdev/libevdev.h>
#include <linux/input.h>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace pellion::tasks::barcode_scanner {

// The entries of the scanner's folder: the first whose name holds the marker, else the first of
// all (named when none matches).
struct DeviceListing {
    std::optional<std::filesystem::path> match;
    std::optional<std::filesystem::path> first;
};

// Blocking: walks `dir` in the order it yields its entries.
core::Result<DeviceListing> list_device_dir(const std::filesystem::path& dir,
                                            const std::string& marker);

enum class ReadStatus {
    Event,       // an event was read
    Sync,        // the kernel dropped events; `event` is the SYN_DROPPED event
    WouldBlock,  // nothing is waiting
    Error,       // any other failure; `error` holds the errno
};

struct ReadResult {
    ReadStatus status;
    input_event event{};
    int error = 0;
};

// Where the scan loop reads its events from. `next_event` never waits.
class EventSource {
  public:
    virtual ~EventSource() = default;
    virtual ReadResult next_event() = 0;
    // A descriptor that turns readable when events may be waiting, so that an idle loop can
    // sleep on it; -1 when there is none and the loop polls. It stays owned by the source.
    virtual int wait_descriptor() const { return -1; }
};

// Opens and grabs the device at a path.
using DeviceOpener =
    std::function<core::Result<std::unique_ptr<EventSource>>(const std::filesystem::path&)>;

// The libevdev calls made while opening and releasing a device. Tests replace some of them,
// since steps such as the grab cannot fail on demand without a real input device.
struct EvdevCalls {
    int (*new_from_fd)(int fd, libevdev** dev) = &::libevdev_new_from_fd;
    int (*enable_event_type)(libevdev* dev, unsigned int type) = &::libevdev_enable_event_type;
    int (*grab)(libevdev* dev, libevdev_grab_mode grab) = &::libevdev_grab;
    void (*free)(libevdev* dev) = &::libevdev_free;
};

// An open, grabbed scanner. Releasing it frees the libevdev handle, then closes the
// descriptor, which also ends the grab.
class ScannerDevice final : public EventSource {
  public:
    ScannerDevice(libevdev* dev, core::UniqueFd fd, void (*free_fn)(libevdev*)) noexcept
        : dev_(dev), fd_(std::move(fd)), free_(free_fn) {}
    ScannerDevice(const ScannerDevice&) = delete;
    ScannerDevice& operator=(const ScannerDevice&) = delete;
    ~ScannerDevice() override;

    ReadResult next_event() override;
    int wait_descriptor() const override { return fd_.get(); }

  private:
    libevdev* dev_;
    core::UniqueFd fd_;  // closed after the handle is freed
    void (*free_)(libevdev*);
};

// Opens `path` read-only and non-blocking, creates the libevdev handle, enables EV_KEY and
// grabs the device. A failed step releases everything made before it.
core::Result<std::unique_ptr<ScannerDevice>> open_scanner_device(const std::filesystem::path& path,
                                                                 const EvdevCalls& calls = {});

// A FIFO of raw `input_event` records read as the scanner's events (tests and diagnosis, see
// PELLION_SCANNER_DIR); the station's opener takes an entry that is a FIFO this way.
core::Result<std::unique_ptr<EventSource>> open_event_fifo(const std::filesystem::path& path);

// The opener the program uses.
DeviceOpener evdev_device_opener();

// A path as text for messages; invalid UTF-8 shows as U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The kernel's name of a key code (KEY_BACKSPACE), or the number when it has none.
std::string key_name(std::uint16_t code);
// input_event { time: 12.000345, type: EV_SYN, code: SYN_DROPPED, value: 0 }
std::string describe_event(const input_event& event);
// An operating-system error with its code: "No such device (os error 19)".
std::string describe_os_error(int err);

}  // namespace pellion::tasks::barcode_scanner

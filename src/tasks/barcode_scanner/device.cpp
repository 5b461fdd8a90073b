#include "tasks/barcode_scanner/device.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/text.hpp"

namespace pellion::tasks::barcode_scanner {

core::Result<DeviceListing> list_device_dir(const std::filesystem::path& dir,
                                            const std::string& marker) {
    DeviceListing listing;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& entry = it->path();
        if (models::text::from_utf8_lossy(entry.filename().native()).find(marker) !=
            std::string::npos) {
            listing.match = entry;
            return listing;
        }
        if (!listing.first) listing.first = entry;
    }
    if (ec) return std::unexpected(core::Error::from_error_code(ec));
    return listing;
}

ScannerDevice::~ScannerDevice() {
    // The body runs before members are destroyed, so the descriptor is still open here.
    free_(dev_);
}

ReadResult ScannerDevice::next_event() {
    ReadResult result{ReadStatus::Event};
    // Reads here use the normal flag even after a SYNC status, so libevdev discards the events
    // that would resynchronise the key state.
    int rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_NORMAL, &result.event);
    if (rc == LIBEVDEV_READ_STATUS_SUCCESS) return result;
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
        result.status = ReadStatus::Sync;
    } else if (rc == -EAGAIN) {
        result.status = ReadStatus::WouldBlock;
    } else {
        result.status = ReadStatus::Error;
        // libevdev returns negative errno values: -19 becomes 19, ENODEV, the sign of an unplugged
        // device.
        result.error = -rc;
    }
    return result;
}

core::Result<std::unique_ptr<ScannerDevice>> open_scanner_device(const std::filesystem::path& path,
                                                                 const EvdevCalls& calls) {
    const std::string shown = path_text(path);

    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return core::fail(fmt::format("Opening barcode scanner file handle with path {}", shown),
                          core::Error::from_errno(errno));
    }

    libevdev* dev = nullptr;
    if (int rc = calls.new_from_fd(fd.get(), &dev); rc != 0) {
        return core::fail(fmt::format("Creating evdev device from file handle {}", shown),
                          core::Error::from_errno(-rc));
    }
    // From here on the device owns both and releases them on every way out.
    auto device = std::make_unique<ScannerDevice>(dev, std::move(fd), calls.free);

    if (int rc = calls.enable_event_type(dev, EV_KEY); rc != 0) {
        return core::fail(fmt::format("Enabling KEY events on device {}", shown),
                          core::Error::from_errno(-rc));
    }
    if (int rc = calls.grab(dev, LIBEVDEV_GRAB); rc != 0) {
        return core::fail(fmt::format("Setting grab mode to GRAB on device {}", shown),
                          core::Error::from_errno(-rc));
    }
    return device;
}

namespace {

constexpr auto kFifoLogTarget = "pellion::tasks::barcode_scanner";

// A FIFO of raw `input_event` records in place of the device: the way tests and a diagnosis
// type into the station where no input device can be made. Nothing to grab; an event of type
// EV_SYN, code SYN_DROPPED stands for the kernel's dropped-events status.
class FifoEvents final : public EventSource {
  public:
    explicit FifoEvents(core::UniqueFd fd) : fd_(std::move(fd)) {
        LOG_INFO(kFifoLogTarget, "Scanner FIFO opened");
    }
    ~FifoEvents() override { LOG_INFO(kFifoLogTarget, "Scanner FIFO released"); }

    ReadResult next_event() override {
        input_event event{};
        // Takes at most one record per call; later ones stay in the pipe for the next call.
        const ssize_t n = ::read(fd_.get(), &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event)) {
            // The event is passed along in both cases, so a caller can still describe the
            // SYN_DROPPED record.
            if (event.type == EV_SYN && event.code == SYN_DROPPED) return {ReadStatus::Sync, event};
            return {ReadStatus::Event, event};
        }
        // No writer, or nothing written yet. A FIFO without a writer reads as its end at once,
        // so it offers no descriptor to sleep on: the loop polls.
        if (n == 0 || (n < 0 && errno == EAGAIN)) return {ReadStatus::WouldBlock};
        // A short read sets no errno, so a fragment, say 10 bytes of a record, is reported as EIO.
        return {ReadStatus::Error, {}, n < 0 ? errno : EIO};
    }

  private:
    core::UniqueFd fd_;
};

}  // namespace

core::Result<std::unique_ptr<EventSource>> open_event_fifo(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return core::fail(fmt::format("Opening the scanner's FIFO {}", path_text(path)),
                          core::Error::from_errno(errno));
    }
    return std::make_unique<FifoEvents>(std::move(fd));
}

DeviceOpener evdev_device_opener() {
    return [](const std::filesystem::path& path) -> core::Result<std::unique_ptr<EventSource>> {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return open_event_fifo(path);
        auto device = open_scanner_device(path);
        if (!device) return std::unexpected(std::move(device.error()));
        return std::unique_ptr<EventSource>(std::move(*device));
    };
}

std::string path_text(const std::filesystem::path& path) {
    return models::text::from_utf8_lossy(path.native());
}

std::string key_name(std::uint16_t code) {
    if (const char* name = libevdev_event_code_get_name(EV_KEY, code)) return name;
    return std::to_string(code);
}

std::string describe_event(const input_event& event) {
    const char* type = libevdev_event_type_get_name(event.type);
    const char* code = libevdev_event_code_get_name(event.type, event.code);
    // The microseconds are padded to six digits because 345 would otherwise print as 12.345 and
    // read as 345 milliseconds. Types and codes unknown to libevdev appear as numbers.
    return fmt::format("input_event {{ time: {}.{:06}, type: {}, code: {}, value: {} }}",
                       event.input_event_sec, event.input_event_usec,
                       type ? std::string(type) : std::to_string(event.type),
                       code ? std::string(code) : std::to_string(event.code), event.value);
}

std::string describe_os_error(int err) {
    return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

}  // namespace pellion::tasks::barcode_scanner

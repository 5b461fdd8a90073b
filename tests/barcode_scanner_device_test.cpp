#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/station_rig.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"
#include "tasks/barcode_scanner/barcode_scanner_testing.hpp"
#include "tasks/barcode_scanner/device.hpp"

namespace tasks = pellion::tasks;
using pellion::core::Result;
using namespace std::chrono_literals;
using pellion::testing::ScriptedScanner;
using pellion::testing::StationRig;
namespace fs = std::filesystem;

namespace {

const std::string fallback_warning =
    "WARN|pellion::tasks::barcode_scanner|Failed to find Adesso-branded barcode scanner. Falling "
    "back to first entry in /dev/input/by-id instead";
const std::string empty_dir_error = "/dev/input/by-id is empty! No barcode scanners available!";

// The names in the order the kernel lists them.
std::vector<std::string> listing_order(const fs::path& dir) {
    // The tests take the order from readdir because it depends on the file system and is not
    // sorted, so a hard-coded first entry would fail on some machines.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Iterating /proc/self/fd opens a descriptor of its own, which is counted too. Both sides of a
// before and after comparison include it, so it cancels out.
std::size_t open_fd_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// F_GETFD changes nothing and returns -1 with EBADF for a closed number, which makes it a plain
// test for an open descriptor.
bool fd_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

// Directory entries are symbolic links to device nodes; these point at files elsewhere.
class Selection : public ::testing::Test {
  protected:
    void link(const std::string& name) {
        fs::create_symlink(targets.touch("event" + std::to_string(++n)), rig.devices.path() / name);
    }
    pellion::core::Result<fs::path> select() {
        auto& scanner = rig.scanner({});
        return rig.run(
            tasks::barcode_scanner::BarcodeScannerTesting::select_barcode_scanner_path(scanner));
    }

    pellion::testing::TempDir targets;
    int n = 0;
    StationRig rig{{.plugged = false}};
    pellion::testing::LogCapture logs;
};

TEST_F(Selection, FirstListedMarkerEntryWins) {
    // Two names contain the marker with the leading "usb-" and one has it after an extra "x",
    // which still counts because the search looks anywhere in the name. The keyboard and mouse
    // must be passed over even when listed earlier.
    const std::vector<std::string> names = {
        "platform-i8042-serio-0-event-kbd", "usb-ADESSO_NuScan_1200-if01-event-kbd",
        "usb-Logitech_USB_Receiver-event-mouse", "usb-ADESSO_NuScan_1200-event-kbd",
        "xusb-ADESSO_NuScan"};
    for (const auto& name : names) link(name);

    // Worked out from the real listing order, as creation order says nothing about which marker
    // entry comes first.
    std::string expected;
    for (const auto& name : listing_order(rig.devices.path())) {
        if (name.find("usb-ADESSO_NuScan") != std::string::npos) {
            expected = name;
            break;
        }
    }
    auto path = select();
    ASSERT_TRUE(path) << path.error().one_line();
    // The link itself, not what it points to.
    EXPECT_EQ(*path, rig.devices.path() / expected);
    // Had the path been resolved, it would name an event file under targets and this would be
    // false.
    EXPECT_TRUE(fs::is_symlink(*path));
    EXPECT_EQ(logs->count(fallback_warning), 0u);
}

// The first name spells the marker in lower case, so none of the three matches and the choice
// falls to the first listed entry, with one warning.
TEST_F(Selection, MarkerIsCaseSensitiveSoFirstEntryIsTheFallback) {
    for (const auto& name : {"usb-adesso_nuscan-event-kbd", "usb-Other_Keyboard-event-kbd",
                             "platform-pcspkr-event-spkr"}) {
        link(name);
    }
    auto path = select();
    ASSERT_TRUE(path) << path.error().one_line();
    EXPECT_EQ(*path, rig.devices.path() / listing_order(rig.devices.path()).front());
    EXPECT_EQ(logs->count(fallback_warning), 1u);
}

TEST_F(Selection, NameThatIsNotUtf8StillMatchesAndOpensUnchanged) {
    // The bytes 0xff and 0xfe can't occur in UTF-8. A conversion to text that replaced them would
    // yield a path that no longer exists, so the name has to travel as raw bytes.
    const std::string name = "usb-\xff\xfe-usb-ADESSO_NuScan-event-kbd";
    link("usb-Other-event-kbd");
    link(name);
    auto path = select();
    ASSERT_TRUE(path) << path.error().one_line();
    EXPECT_EQ(path->filename().native(), name);
    EXPECT_TRUE(fs::exists(*path));
}

// With nothing listed, the fallback warning is logged before the missing first entry turns into
// the error, so both appear.
TEST_F(Selection, EmptyDirectoryWarnsThenFails) {
    auto path = select();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().chain(), std::vector<std::string>{empty_dir_error});
    EXPECT_EQ(logs->lines(), std::vector<std::string>{fallback_warning});
}

TEST(OpeningFailure, ChainsForMissingDirectoryEmptyDirectoryAndUnusableFiles) {
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& dir)> prepare;  // returns the device dir
        std::function<std::vector<std::string>(const fs::path& dir)> chain;
        bool warns;
    };
    // A regular file named `entry`: taken as the scanner, then refused as no input device.
    auto regular_file = [](std::string name, std::string entry, bool warns) {
        return Case{std::move(name),
                    [entry](const fs::path& d) {
                        pellion::testing::TempDir::touch_in(d, entry);
                        return d;
                    },
                    [entry](const fs::path& d) {
                        return std::vector<std::string>{
                            "Opening scanning device",
                            "Creating evdev device from file handle " + (d / entry).string(),
                            "Inappropriate ioctl for device"};
                    },
                    warns};
    };
    const Case cases[] = {
        {"missing directory", [](const fs::path& d) { return d / "gone"; },
         [](const fs::path&) {
             return std::vector<std::string>{"Opening scanning device",
                                             "Selecting barcode scanner path",
                                             "No such file or directory"};
         },
         false},
        {"empty directory", [](const fs::path& d) { return d; },
         [](const fs::path&) {
             return std::vector<std::string>{"Opening scanning device",
                                             "Selecting barcode scanner path", empty_dir_error};
         },
         true},
        {"dangling link",
         [](const fs::path& d) {
             fs::create_symlink(d / "event99", d / ScriptedScanner::kDeviceName);
             return d;
         },
         [](const fs::path& d) {
             return std::vector<std::string>{"Opening scanning device",
                                             "Opening barcode scanner file handle with path " +
                                                 (d / ScriptedScanner::kDeviceName).string(),
                                             "No such file or directory"};
         },
         false},
        regular_file("regular file", ScriptedScanner::kDeviceName, false),
        regular_file("fallback that is no input device", "usb-Some_Keyboard-event-kbd", true),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationRig rig({.plugged = false});
        pellion::testing::LogCapture logs;
        const fs::path dir = c.prepare(rig.devices.path());
        auto& scanner = rig.scanner_with(tasks::barcode_scanner::evdev_device_opener(), dir);

        const std::size_t fds_before = open_fd_count();
        auto result = rig.scan();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), c.chain(rig.devices.path()));
        EXPECT_EQ(logs->count(fallback_warning), c.warns ? 1u : 0u);
        EXPECT_EQ(open_fd_count(), fds_before) << "a descriptor was left open";
        EXPECT_EQ(tasks::barcode_scanner::BarcodeScannerTesting::last_open_failure(scanner),
                  rig.now);
    }
}

TEST(QuietPeriod, FailureIsReportedOnceADay) {
    StationRig rig({.plugged = false});
    pellion::testing::LogCapture logs;
    auto& scanner = rig.scanner_with(tasks::barcode_scanner::evdev_device_opener());
    const auto first = rig.now;

    auto result = rig.scan();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Opening scanning device");
    EXPECT_EQ(logs->lines(), std::vector<std::string>{fallback_warning});
    EXPECT_EQ(tasks::barcode_scanner::BarcodeScannerTesting::last_open_failure(scanner), first);

    // Within the day: quiet success, also when a different failure comes up, and no warning.
    logs->clear();
    for (auto later : {3s, 3600s, 86'400s}) {
        rig.now = first + later;
        EXPECT_TRUE(rig.scan()) << later.count();
    }
    pellion::testing::TempDir::touch_in(rig.devices.path(), "usb-Some_Keyboard-event-kbd");
    EXPECT_TRUE(rig.scan());
    EXPECT_TRUE(logs->lines().empty());
    EXPECT_EQ(tasks::barcode_scanner::BarcodeScannerTesting::last_open_failure(scanner), first);

    // Strictly more than a day later it is reported again, and the clock restarts.
    rig.now = first + 86'400s + 1ns;
    result = rig.scan();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain().at(1),
              "Creating evdev device from file handle " +
                  (rig.devices.path() / "usb-Some_Keyboard-event-kbd").string());
    EXPECT_EQ(logs->lines(), std::vector<std::string>{fallback_warning});
    EXPECT_EQ(tasks::barcode_scanner::BarcodeScannerTesting::last_open_failure(scanner), rig.now);

    rig.now += 1h;
    logs->clear();
    EXPECT_TRUE(rig.scan());
    EXPECT_TRUE(logs->lines().empty());
}

// libevdev calls that record what the open sequence does with the descriptor.
namespace fake {
// The lambdas in the call table capture nothing, so what they see and return has to live at
// namespace scope.
int fd = -1;
int file_flags = 0;
int fd_flags = 0;
int enable_rc = 0;
int grab_rc = 0;
unsigned enabled_type = 0;
libevdev_grab_mode grab_mode = LIBEVDEV_UNGRAB;
bool fd_open_when_freed = false;
int frees = 0;

// The two flag variables need no reset, as new_from_fd overwrites them on each open.
void reset(int enable, int grab) {
    fd = -1;
    enable_rc = enable;
    grab_rc = grab;
    enabled_type = 0;
    grab_mode = LIBEVDEV_UNGRAB;
    fd_open_when_freed = false;
    frees = 0;
}

const tasks::barcode_scanner::EvdevCalls calls{
    .new_from_fd =
        [](int f, libevdev** dev) {
            fd = f;
            file_flags = ::fcntl(f, F_GETFL);
            fd_flags = ::fcntl(f, F_GETFD);
            *dev = libevdev_new();
            return 0;
        },
    .enable_event_type =
        [](libevdev*, unsigned type) {
            enabled_type = type;
            return enable_rc;
        },
    .grab =
        [](libevdev*, libevdev_grab_mode mode) {
            grab_mode = mode;
            return grab_rc;
        },
    .free =
        [](libevdev* dev) {
            // Looked up at the moment of the free, because afterwards the order of the two
            // releases could no longer be told.
            fd_open_when_freed = fd_is_open(fd);
            ++frees;
            libevdev_free(dev);
        },
};
}  // namespace fake

TEST(OpenDevice, StepsFlagsAndRelease) {
    pellion::testing::TempDir dir;
    const fs::path path = dir.touch(ScriptedScanner::kDeviceName);

    fake::reset(0, 0);
    {
        auto device = tasks::barcode_scanner::open_scanner_device(path, fake::calls);
        ASSERT_TRUE(device) << device.error().one_line();
        EXPECT_EQ(fake::file_flags & O_ACCMODE, O_RDONLY);
        EXPECT_TRUE(fake::file_flags & O_NONBLOCK);
        EXPECT_TRUE(fake::fd_flags & FD_CLOEXEC);
        EXPECT_EQ(fake::enabled_type, unsigned{EV_KEY});
        EXPECT_EQ(fake::grab_mode, LIBEVDEV_GRAB);
        EXPECT_TRUE(fd_is_open(fake::fd));
        EXPECT_EQ(fake::frees, 0);
    }
    // Released: the handle first, while the descriptor is still open, then the descriptor.
    EXPECT_EQ(fake::frees, 1);
    EXPECT_TRUE(fake::fd_open_when_freed);
    EXPECT_FALSE(fd_is_open(fake::fd));
}

TEST(OpenDevice, LateFailuresReleaseHandleAndDescriptor) {
    pellion::testing::TempDir dir;
    const fs::path path = dir.touch(ScriptedScanner::kDeviceName);
    struct Case {
        int enable_rc;
        int grab_rc;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {-EINVAL, 0, {"Enabling KEY events on device " + path.string(), "Invalid argument"}},
        {0,
         -EBUSY,
         {"Setting grab mode to GRAB on device " + path.string(), "Device or resource busy"}},
    };
    for (const auto& c : cases) {
        fake::reset(c.enable_rc, c.grab_rc);
        auto device = tasks::barcode_scanner::open_scanner_device(path, fake::calls);
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().chain(), c.chain);
        EXPECT_EQ(fake::frees, 1);
        EXPECT_TRUE(fake::fd_open_when_freed);
        EXPECT_FALSE(fd_is_open(fake::fd));
    }
}

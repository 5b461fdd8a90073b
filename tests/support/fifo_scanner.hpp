#pragma once

// A scanner for the real program (PELLION_SCANNER_DIR names its folder): its
// device node is a FIFO the test writes raw key events into.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scripted_scanner.hpp"

namespace pellion::testing {

// The scanner's device node: a FIFO the test writes raw key events into.
class FifoScanner {
  public:
    explicit FifoScanner(const std::filesystem::path& dir,
                         const std::string& name = "usb-ADESSO_NuScan-event-kbd") {
        std::filesystem::create_directories(dir);
        const std::filesystem::path node = dir / name;
        ::mkfifo(node.c_str(), 0600);
        // Read and write: the station's end never sees the writer gone.
        fd_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~FifoScanner() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void type(const std::string& text, bool enter = true) {
        for (const Step& step : typed(text, enter)) write(step.read.event);
    }
    // The kernel's dropped-events status.
    void drop_events() { write(make_event(EV_SYN, SYN_DROPPED, 0)); }

  private:
    void write(const input_event& event) {
        ASSERT_EQ(::write(fd_, &event, sizeof event), static_cast<ssize_t>(sizeof event));
    }
    int fd_ = -1;
};

}  // namespace pellion::testing

#pragma once

// Small stand-ins shared by the task tests: a port nobody answers on, and a GUI context that
// counts repaint requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "models/station_types.hpp"
#include "station/ui_context.hpp"

namespace pellion::testing {

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
  public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_;
    int port_ = 0;
};

// Counts repaint and close requests; `on_repaint` runs first when set.
class CountingGui : public station::GuiContext {
  public:
    void request_repaint() override {
        if (on_repaint) on_repaint();
        ++repaints;
    }
    void request_close() override { ++closes; }
    std::atomic<int> repaints{0};
    std::atomic<int> closes{0};
    std::function<void()> on_repaint;
};

}  // namespace pellion::testing

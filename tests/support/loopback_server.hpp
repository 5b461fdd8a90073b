#pragma once

// An HTTP server of the test's own on a free loopback port, served on a thread of its own.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace pellion::testing {

class LoopbackServer {
  public:
    LoopbackServer() = default;
    ~LoopbackServer() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Where the handlers go, before `start`.
    httplib::Server& routes() { return server_; }

    // Binds (to `port`, if given) and serves; returns once the server accepts. A stop() that came
    // before that would be lost and leave the thread in accept() for good.
    int start(int port = 0) {
        if (port > 0) {
            port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
        } else {
            port_ = server_.bind_to_any_port("127.0.0.1");
        }
        if (port_ <= 0) throw std::runtime_error("no free loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port_;
    }

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace pellion::testing

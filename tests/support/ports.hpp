#pragma once

// Loopback ports for the tests' own servers.
//
// A port probed with a bind to port 0 and closed again is free only for a moment: a test that
// stops its server and starts it again on the same port can find it taken meanwhile by another
// test running beside it, whose probe was handed the same number. A `ReservedPort` keeps its
// number for its owner's life: it holds a socket bound to it (with SO_REUSEADDR, never listening),
// so the kernel hands the number to nobody else's port-0 bind, while the owner's server (which
// binds with SO_REUSEADDR, as cupsd, PostgreSQL and Go's listeners do) still can.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace pellion::testing {

class ReservedPort {
  public:
    // A free port, or `number` itself (which must not be listened on now).
    explicit ReservedPort(int number = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(number));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("no free loopback port");
        }
        number_ = ntohs(addr.sin_port);
    }
    ~ReservedPort() { ::close(fd_); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int number() const { return number_; }

  private:
    int fd_;
    int number_ = 0;
};

// A loopback port nobody listens on now, and nobody keeps: for a peer that is meant to be absent.
inline int free_loopback_port() {
    return ReservedPort{}.number();
}

}  // namespace pellion::testing

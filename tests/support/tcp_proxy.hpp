#pragma once

// A TCP proxy of the tests' own, in front of a real peer (the private cupsd, a test PostgreSQL),
// that loses answers the way a plant network does: the peer does the work, the client never
// hears. Debian 12 packages no such tool, and what the tests need is small: one poll() thread,
// plain sockets.
//
// Each accepted connection on 127.0.0.1:port() is forwarded to the target. The controls may be
// called from any thread at any time:
// - drop_answer_once(needle): the next connection whose client bytes contain `needle` forwards
//   them as usual (each call arms one more trap; a connection takes the first armed one whose
//   needle it shows); the server's first bytes after the needle went through (its answer) are
//   swallowed and both sides are closed (or the client reset).
// - hold_answer_once(needle): the same, but the client's side stays open and silent (nothing
//   more delivered either way) until release() or the proxy's end.
// - black_hole(true): no byte goes through on any connection, new or old; what is read is kept
//   and delivered once black_hole(false).
// The needle should lie in the request's body, after anything the server answers early (an
// HTTP "100 Continue" would otherwise be taken for the answer).

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellion::testing {

class TcpProxy {
  public:
    enum class Close { fin, reset };

    TcpProxy(std::string target_host, int target_port)
        : host_(std::move(target_host)), target_port_(target_port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd_ < 0) throw std::runtime_error("proxy: socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("proxy: bind");
        }
        port_ = ntohs(addr.sin_port);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("proxy: pipe");
        }
        thread_ = std::thread([this] { run(); });
    }

    ~TcpProxy() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        for (auto& c : conns_) close_both(c);
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }

    void drop_answer_once(std::string needle, Close how = Close::fin) {
        arm({std::move(needle), false, how});
    }
    void hold_answer_once(std::string needle) { arm({std::move(needle), true, Close::fin}); }

    // Ends every hold: the held clients' sides are closed, never answered.
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++release_generation_;
        }
        wake();
    }

    void black_hole(bool on) {
        {
            std::lock_guard lock(mutex_);
            black_hole_ = on;
        }
        wake();
    }

    int connections() const { return counter(&Counts::connections); }
    int drops() const { return counter(&Counts::drops); }
    int holds() const { return counter(&Counts::holds); }

    bool wait_connections(int n, std::chrono::milliseconds timeout) {
        return wait_for(&Counts::connections, n, timeout);
    }
    bool wait_dropped(int n, std::chrono::milliseconds timeout) {
        return wait_for(&Counts::drops, n, timeout);
    }
    bool wait_held(int n, std::chrono::milliseconds timeout) {
        return wait_for(&Counts::holds, n, timeout);
    }

  private:
    struct Trap {
        std::string needle;
        bool hold;
        Close how;
    };
    struct Counts {
        int connections = 0;
        int drops = 0;
        int holds = 0;
    };
    // One direction of a connection: bytes read from `from`, waiting to be written to `to`.
    struct Pipe {
        std::string pending;
        bool eof = false;   // `from` said it sends no more
        bool shut = false;  // `to` was told so
    };
    enum class Phase { pass, watching, held };
    struct Conn {
        int client = -1;
        int server = -1;
        Pipe up;    // client to server
        Pipe down;  // server to client
        Phase phase = Phase::pass;
        std::optional<Trap> trap;  // the trap this connection took
        std::string tail;          // the last client bytes, for a needle split across reads
        unsigned release_seen = 0;
        bool done = false;
    };

    static constexpr std::size_t max_pending = 256 * 1024;  // stop reading beyond this

    void arm(Trap trap) {
        {
            std::lock_guard lock(mutex_);
            armed_.push_back(std::move(trap));
        }
        wake();
    }

    int counter(int Counts::*field) const {
        std::lock_guard lock(mutex_);
        return counts_.*field;
    }

    bool wait_for(int Counts::*field, int n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return counts_.*field >= n; });
    }

    void bump(int Counts::*field) {
        {
            std::lock_guard lock(mutex_);
            ++(counts_.*field);
        }
        changed_.notify_all();
    }

    void wake() {
        const char byte = 0;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);  // a full pipe wakes just as well
    }

    int connect_target() const {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const auto service = std::to_string(target_port_);
        if (::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found) != 0) return -1;
        int fd = -1;
        for (auto* a = found; a != nullptr && fd < 0; a = a->ai_next) {
            fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        ::freeaddrinfo(found);
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    static void close_both(Conn& c, Close how = Close::fin) {
        if (c.client >= 0) {
            if (how == Close::reset) {
                linger l{1, 0};
                ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::close(c.client);
        }
        if (c.server >= 0) ::close(c.server);
        c.client = c.server = -1;
        c.done = true;
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            Conn c;
            c.client = fd;
            c.server = connect_target();
            {
                std::lock_guard lock(mutex_);
                c.release_seen = release_generation_;
            }
            bump(&Counts::connections);
            if (c.server < 0) {
                close_both(c);  // the target is down: the client sees a refused peer
                continue;
            }
            conns_.push_back(std::move(c));
        }
    }

    // Reads what `from` has into `pipe`; false when the connection broke.
    static bool read_into(int from, Pipe& pipe, std::string* chunk) {
        char buf[16384];
        const auto n = ::read(from, buf, sizeof buf);
        if (n > 0) {
            chunk->assign(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            pipe.eof = true;
            return true;
        }
        return errno == EAGAIN || errno == EINTR;
    }

    static bool flush(int to, Pipe& pipe) {
        while (!pipe.pending.empty()) {
            const auto n = ::send(to, pipe.pending.data(), pipe.pending.size(), MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            pipe.pending.erase(0, static_cast<std::size_t>(n));
        }
        if (pipe.eof && !pipe.shut) {
            ::shutdown(to, SHUT_WR);
            pipe.shut = true;
        }
        return true;
    }

    // Client bytes: forwarded; a connection that shows the armed needle takes the trap.
    void from_client(Conn& c, const std::string& chunk, std::vector<Trap>& traps) {
        if (c.phase == Phase::held) return;  // silent both ways
        c.up.pending += chunk;
        if (c.phase != Phase::pass || traps.empty()) return;
        const auto seen = c.tail + chunk;
        std::size_t longest = 0;
        for (auto t = traps.begin(); t != traps.end(); ++t) {
            if (seen.find(t->needle) != std::string::npos) {
                c.trap = std::move(*t);
                traps.erase(t);
                c.phase = Phase::watching;
                c.tail.clear();
                return;
            }
            longest = std::max(longest, t->needle.size());
        }
        c.tail = seen.substr(seen.size() - std::min(seen.size(), longest));
    }

    // Server bytes: delivered, unless this connection's answer is the one to lose.
    void from_server(Conn& c, const std::string& chunk) {
        if (chunk.empty() || c.phase == Phase::held) return;
        if (c.phase == Phase::pass) {
            c.down.pending += chunk;
            return;
        }
        if (c.trap->hold) {
            c.phase = Phase::held;
            bump(&Counts::holds);
        } else {
            close_both(c, c.trap->how);
            bump(&Counts::drops);
        }
    }

    void run() {
        std::vector<Trap> traps;  // armed, not yet taken: the poll thread's
        for (;;) {
            bool hole = false;
            unsigned release_generation = 0;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                for (auto& t : armed_) traps.push_back(std::move(t));
                armed_.clear();
                hole = black_hole_;
                release_generation = release_generation_;
            }
            for (auto& c : conns_) {
                if (c.phase == Phase::held && c.release_seen != release_generation) close_both(c);
            }
            std::erase_if(conns_, [](const Conn& c) { return c.done; });

            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (auto& c : conns_) {
                const bool held = c.phase == Phase::held;
                short client_events = 0;
                short server_events = 0;
                if (!c.up.eof && c.up.pending.size() < max_pending) client_events |= POLLIN;
                if (!c.down.eof && c.down.pending.size() < max_pending) server_events |= POLLIN;
                if (!hole && !held && !c.up.pending.empty()) server_events |= POLLOUT;
                if (!hole && !held && !c.down.pending.empty()) client_events |= POLLOUT;
                fds.push_back({c.client, client_events, 0});
                fds.push_back({c.server, server_events, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) {
                char drain[64];
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents != 0) accept_all();

            std::size_t i = 2;
            for (auto it = conns_.begin(); i < fds.size(); ++it, i += 2) {
                auto& c = *it;
                const auto client_ev = fds[i].revents;
                const auto server_ev = fds[i + 1].revents;
                std::string chunk;
                bool ok = true;
                if (client_ev & (POLLIN | POLLHUP | POLLERR)) {
                    ok = read_into(c.client, c.up, &chunk);
                    if (ok) from_client(c, chunk, traps);
                }
                chunk.clear();
                if (ok && !c.done && (server_ev & (POLLIN | POLLHUP | POLLERR))) {
                    ok = read_into(c.server, c.down, &chunk);
                    if (ok) from_server(c, chunk);
                }
                if (c.done) continue;
                if (ok && !hole && c.phase != Phase::held) {
                    ok = flush(c.server, c.up) && flush(c.client, c.down);
                }
                // A held client stays open until released, whatever its server does.
                const bool finished = c.up.shut && c.down.shut;
                if (!ok || (finished && c.phase != Phase::held)) close_both(c);
                if (c.phase == Phase::held && c.up.eof) close_both(c);  // the client gave up
            }
        }
    }

    const std::string host_;
    const int target_port_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::list<Conn> conns_;  // the poll thread's alone

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool black_hole_ = false;
    unsigned release_generation_ = 0;
    std::vector<Trap> armed_;  // armed by the test, taken by the poll thread
    Counts counts_;
    std::thread thread_;
};

}  // namespace pellion::testing

#pragma once

// A loopback TCP server whose connections follow the test's script byte by byte: for peers that
// answer slowly, in part or never. Each connection runs its script on a thread of its own;
// destroying the server wakes every waiting script and joins them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_ipp_server.hpp"

namespace pellion::testing {

class ScriptedServer {
  public:
    class Connection {
      public:
        Connection(int fd, int stop_fd, std::atomic<int>& peer_closed)
            : fd_(fd), stop_fd_(stop_fd), peer_closed_(peer_closed) {}

        // Reads one HTTP request: the header and the Content-Length bytes of body after it.
        // False when the peer closed first or the server stops.
        bool read_request() {
            request_.clear();
            std::size_t header_end = std::string::npos;
            while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos)
                if (!read_more()) return false;
            header_end += 4;
            const std::size_t total = header_end + content_length(buffer_.substr(0, header_end));
            while (buffer_.size() < total)
                if (!read_more()) return false;
            request_ = buffer_.substr(0, total);
            buffer_.erase(0, total);
            return true;
        }
        // The last request read.
        const std::string& request() const { return request_; }

        bool send(std::string_view bytes) {
            while (!bytes.empty()) {
                const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }
        // Waits `span`; false when the server stops meanwhile.
        bool pause(std::chrono::milliseconds span) {
            pollfd stop{stop_fd_, POLLIN, 0};
            return ::poll(&stop, 1, static_cast<int>(span.count())) == 0;
        }
        // Reads and drops whatever comes until the peer closes (true) or the server stops.
        bool hold() {
            for (;;)
                if (!read_more()) return !stopping_;
        }
        // Takes nothing and sends nothing until the server stops.
        void ignore() {
            pollfd stop{stop_fd_, POLLIN, 0};
            ::poll(&stop, 1, -1);
        }

      private:
        static std::size_t content_length(const std::string& header) {
            std::string lower(header);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            const auto at = lower.find("\r\ncontent-length:");
            return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
        }
        bool read_more() {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents != 0) {
                stopping_ = true;
                return false;
            }
            char chunk[16384];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ++peer_closed_;
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }

        int fd_;
        int stop_fd_;
        std::atomic<int>& peer_closed_;
        bool stopping_ = false;
        std::string buffer_;
        std::string request_;
    };

    // Runs for each accepted connection, with its number counted from 0.
    using Script = std::function<void(Connection&, int index)>;

    explicit ScriptedServer(Script script, int backlog = 16) : script_(std::move(script)) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, backlog) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(addr.sin_port);
        if (script_) acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedServer() {
        (void)!::write(stop_[1], "x", 1);
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : scripts_) t.join();
        ::close(listen_fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    int listen_fd() const { return listen_fd_; }
    std::string printer_uri() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/printers/QL-800";
    }
    int accepted() const { return accepted_; }
    // Connections on which the client hung up or reset, seen by a script that was reading.
    int closed_by_peer() const { return peer_closed_; }

  private:
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents != 0) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int index = accepted_++;
            scripts_.emplace_back([this, fd, index] {
                Connection connection(fd, stop_[0], peer_closed_);
                script_(connection, index);
                ::close(fd);
            });
        }
    }

    Script script_;
    int stop_[2] = {-1, -1};
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> peer_closed_{0};
    std::thread acceptor_;
    std::vector<std::thread> scripts_;  // touched by the acceptor only, until it is joined
};

// The HTTP answer a print server that accepts everything gives to `request` (a whole HTTP
// request with an IPP body): job 7, as FakeIppServer::accept_all.
inline std::string accept_all_reply(const std::string& request) {
    const auto body_at = request.find("\r\n\r\n");
    std::string document;
    ReceivedIpp got;
    got.ipp = parse_ipp(request.substr(body_at + 4), document);
    if (!got.ipp) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    const IppReply reply = FakeIppServer::accept_all(got);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
           std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
}

}  // namespace pellion::testing

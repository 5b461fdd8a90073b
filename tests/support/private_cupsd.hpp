#pragma once

// A print server of the test's own: cupsd with its configuration, spool and logs under one
// fresh temporary folder, listening on a free loopback port, with a raw queue "QL-800" whose
// device is /dev/null. Jobs and their documents are kept in the spool for inspection.
//
//     pellion::testing::PrivateCupsd cupsd;          // started, queue added
//     auto uri = cupsd.printer_uri();                // http://127.0.0.1:<port>/printers/QL-800
//     cupsd.stop(); cupsd.start();                   // server down and back, same port and state
//
// Needs root (cupsd drops to its own users) and the cups and cups-client packages. Failures
// throw std::runtime_error with the tail of the server's error log.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/system_env.hpp"
#include "support/temp_dir.hpp"

namespace pellion::testing {

class PrivateCupsd {
  public:
    static constexpr const char* kQueue = "QL-800";

    // Creates the folder, starts the server and adds the "QL-800" raw queue.
    PrivateCupsd() : PrivateCupsd(true) {}
    explicit PrivateCupsd(bool add_default_queue) {
        char pattern[] = "/tmp/pellion-cupsd-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        port_ = reserved_.number();
        write_config();
        start();
        if (add_default_queue) add_raw_queue(kQueue);
    }
    ~PrivateCupsd() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path socket_path() const { return root_ / "run" / "cups.sock"; }
    bool running() const { return pid_ > 0; }

    // The queue's address as the station's printer client takes it.
    std::string printer_uri(const std::string& queue = kQueue) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/printers/" + queue;
    }

    // Starts the server (again) on the same port and folder; returns once it answers.
    void start() {
        if (running()) return;
        const std::string conf = (root_ / "etc" / "cupsd.conf").string();
        const std::string files = (root_ / "etc" / "cups-files.conf").string();
        const std::string out = (root_ / "log" / "cupsd.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> args = {"cupsd", "-f", "-c", conf, "-s", files};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        SystemEnvironment env;
        const int rc =
            posix_spawn(&pid, "/usr/sbin/cupsd", &actions, nullptr, argv.data(), env.envp());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start cupsd: " + std::string(strerror(rc)));
        pid_ = pid;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!answers()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("cupsd exited at start:\n" + log_tail());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("cupsd did not answer:\n" + log_tail());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // SIGTERM and wait, so no zombie is left that still looks alive.
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // A raw queue (no driver) printing to /dev/null, enabled and accepting jobs.
    void add_raw_queue(const std::string& name) {
        admin(
            {"lpadmin", "-h", socket_path().string(), "-p", name, "-E", "-v", "file:///dev/null"});
    }
    void delete_queue(const std::string& name) {
        admin({"lpadmin", "-h", socket_path().string(), "-x", name});
    }
    // The queue refuses new jobs (server-error-not-accepting-jobs).
    void reject_jobs(const std::string& name = kQueue) {
        admin({"cupsreject", "-h", socket_path().string(), name});
    }
    void accept_jobs(const std::string& name = kQueue) {
        admin({"cupsaccept", "-h", socket_path().string(), name});
    }
    // A queue on the tests' own printer backend, which reports printer states the way a CUPS
    // driver does ("STATE: +media-empty-error" on its standard error) and is driven through
    // the files of `control` (see kTestBackend). A failing job is aborted, not held.
    void add_test_printer_queue(const std::string& name, const std::filesystem::path& control) {
        std::filesystem::create_directories(control);
        admin({"lpadmin", "-h", socket_path().string(), "-p", name, "-E", "-v",
               "pellion-test:" + control.string(), "-o", "printer-error-policy=abort-job"});
    }

    // The queue is stopped (printer-state 5) and holds its jobs; enable() starts it again.
    void disable(const std::string& name = kQueue) {
        admin({"cupsdisable", "-h", socket_path().string(), name});
    }
    void enable(const std::string& name = kQueue) {
        admin({"cupsenable", "-h", socket_path().string(), name});
    }

    // The document of job `job_id` exactly as the server received it.
    std::filesystem::path spooled_document(int job_id) const {
        char name[32];
        std::snprintf(name, sizeof name, "d%05d-001", job_id);
        return root_ / "spool" / name;
    }
    std::string read_spooled_document(int job_id) const {
        return read_file(spooled_document(job_id));
    }

    // Ids of the jobs whose document is in the spool (d00001-001, ...), ascending.
    std::vector<int> spooled_job_ids() const {
        std::vector<int> ids;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "spool")) {
            const std::string name = entry.path().filename().string();
            if (name.size() == 10 && name[0] == 'd' && name.ends_with("-001") &&
                name.find_first_not_of("0123456789", 1) == 6)
                ids.push_back(std::stoi(name.substr(1, 5)));
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::string error_log() const { return read_file(root_ / "log" / "error_log"); }

  private:
    // Fails here rather than later as a vaguer error from the server.
    static void write_conf(const std::filesystem::path& p, const std::string& text) {
        write_file(p, text);
        if (read_file(p) != text) throw std::runtime_error("cannot write " + p.string());
    }

    // The tests' printer backend. Its device URI names a control folder; with no file there it
    // prints at once. "hold": reports the reasons the file lists (one a line), waits for "go"
    // (clears them, prints) or "abort" (the job fails). A printed document is kept as job-<id>
    // in the folder.
    static constexpr const char* kTestBackend = R"(#!/bin/sh
[ $# -eq 0 ] && exit 0
dir=${DEVICE_URI#pellion-test:}
if [ -f "$dir/hold" ]; then
  while read -r reason; do echo "STATE: +$reason" >&2; done < "$dir/hold"
  while [ ! -e "$dir/go" ] && [ ! -e "$dir/abort" ]; do sleep 0.1; done
  if [ -e "$dir/abort" ]; then echo "ERROR: aborted by the test" >&2; exit 1; fi
  while read -r reason; do echo "STATE: -$reason" >&2; done < "$dir/hold"
fi
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$dir/job-$1"
exit 0
)";

    // The server's programs, with the tests' backend beside the system's own. cupsd runs a
    // backend only from a folder of root's that nobody else may write; mode 0700 runs it as
    // root.
    void write_server_bin() {
        const std::filesystem::path bin = root_ / "lib";
        const std::filesystem::path system = "/usr/lib/cups";
        std::filesystem::create_directories(bin / "backend");
        for (const char* dir : {"cgi-bin", "daemon", "driver", "filter", "monitor", "notifier"})
            if (std::filesystem::exists(system / dir))
                std::filesystem::create_directory_symlink(system / dir, bin / dir);
        for (const auto& entry : std::filesystem::directory_iterator(system / "backend"))
            std::filesystem::create_symlink(entry.path(),
                                            bin / "backend" / entry.path().filename());
        const std::filesystem::path backend = bin / "backend" / "pellion-test";
        write_conf(backend, kTestBackend);
        ::chmod(backend.c_str(), 0700);
        for (const auto& dir : {bin, bin / "backend"}) ::chmod(dir.c_str(), 0755);
    }

    void write_config() {
        for (const char* dir : {"etc/ppd", "spool/tmp", "cache", "run", "log"})
            std::filesystem::create_directories(root_ / dir);
        ::chmod(root_.c_str(), 0755);
        write_server_bin();
        const std::string d = root_.string();
        write_conf(root_ / "etc" / "cups-files.conf", "ServerRoot " + d +
                                                          "/etc\n"
                                                          "RequestRoot " +
                                                          d +
                                                          "/spool\n"
                                                          "TempDir " +
                                                          d +
                                                          "/spool/tmp\n"
                                                          "CacheDir " +
                                                          d +
                                                          "/cache\n"
                                                          "StateDir " +
                                                          d +
                                                          "/run\n"
                                                          "AccessLog " +
                                                          d +
                                                          "/log/access_log\n"
                                                          "ErrorLog " +
                                                          d +
                                                          "/log/error_log\n"
                                                          "PageLog " +
                                                          d +
                                                          "/log/page_log\n"
                                                          "Printcap " +
                                                          d +
                                                          "/run/printcap\n"
                                                          "ServerBin " +
                                                          d +
                                                          "/lib\n"
                                                          "SystemGroup root\n"
                                                          "FileDevice Yes\n");
        write_conf(root_ / "etc" / "cupsd.conf",
                   "LogLevel info\n"
                   "Listen 127.0.0.1:" +
                       std::to_string(port_) +
                       "\n"
                       "Listen " +
                       d +
                       "/run/cups.sock\n"
                       "Browsing No\n"
                       "WebInterface No\n"
                       "PreserveJobFiles Yes\n"
                       "PreserveJobHistory Yes\n"
                       // Job control files written at once, not every 30 s.
                       "DirtyCleanInterval 0\n"
                       "<Location />\n"
                       "  Order allow,deny\n"
                       "  Allow localhost\n"
                       "</Location>\n");
    }

    bool answers() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    void admin(std::vector<std::string> args) const {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (root_ / "log" / "admin.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        SystemEnvironment env;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.envp());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error(args[0] + ": " + strerror(rc));
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::ostringstream msg;
            for (const auto& a : args) msg << a << ' ';
            msg << "failed:\n" << read_file(out) << log_tail();
            throw std::runtime_error(msg.str());
        }
    }

    std::string log_tail() const {
        std::string log = read_file(root_ / "log" / "cupsd.out") + error_log();
        return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
    }

    std::filesystem::path root_;
    ReservedPort reserved_;  // kept while the server is stopped, so a start finds it free
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace pellion::testing

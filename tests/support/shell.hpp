#pragma once

// Running the command-line tools that check our output from the outside (poppler, zbar).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/system_env.hpp"

namespace pellion::testing {

struct Command {
    int status;
    std::string out;
};

// Quotes one argument for the shell.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line (arguments already quoted) and collects its output. The shell and
// what it starts get the system's environment (no sanitizer preload).
inline Command run(const std::string& cmd, bool with_stderr = true) {
    const std::string line = cmd + (with_stderr ? " 2>&1" : " 2>/dev/null");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe: " + std::string(std::strerror(errno))};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> args{"sh", "-c", line};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    SystemEnvironment env;
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), env.envp());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        std::array<char, 4096> buf;
        ssize_t n;
        while ((n = ::read(fds[0], buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) return {-1, "sh: " + std::string(std::strerror(rc))};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The text of the QR symbol on a label PDF, as zbarimg reads it from a 600 dpi rendering
// written beside the PDF; empty when nothing is found.
inline std::string decode_label_qr(const std::filesystem::path& pdf) {
    const std::string png = pdf.string() + ".page";
    if (run("pdftoppm -r 600 -png -singlefile " + quote(pdf.string()) + " " + quote(png)).status)
        return {};
    return run("zbarimg -q --raw -Sbinary " + quote(png + ".png"), false).out;
}

}  // namespace pellion::testing

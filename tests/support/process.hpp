#pragma once

// Runs the station binary (or a peer such as an X server) as a child process with a chosen
// environment.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/system_env.hpp"

namespace pellion::testing {

class ChildProcess {
  public:
    // `env` entries replace or (with an empty optional) remove variables of this process's
    // environment. Standard output and error go to files in `output_dir`, standard output to
    // `stdout_fd` instead when one is given.
    ChildProcess(const std::string& program,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const std::filesystem::path& output_dir, std::vector<std::string> args = {},
                 int stdout_fd = -1)
        : stdout_path_(output_dir / "stdout.txt"), stderr_path_(output_dir / "stderr.txt") {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // A station started by a test writes no figures into this machine's textfile folder
        // unless the test names a folder.
        merged.try_emplace("PELLION_METRICS_DIR", "");
        // Nor does it play through this machine's speakers: a sound server where none runs.
        merged["PULSE_SERVER"] = "unix:" + (output_dir / "no-sound-server").string();
        // Its seat's lock and its journal are its own, unless the test names them: stations of
        // tests running side by side neither refuse each other a seat nor share a journal.
        merged["XDG_RUNTIME_DIR"] = output_dir.string();
        merged["PELLION_STATE_DIR"] = (output_dir / "state").string();
        // The system's programs (an X or sound server, a recorder) never get the sanitizer
        // preload the test itself may run with; ours keep it.
        if (is_system_program(program)) merged.erase("LD_PRELOAD");
        for (const auto& [key, value] : env) {
            if (value)
                merged[key] = *value;
            else
                merged.erase(key);
        }
        std::vector<std::string> strings;
        for (const auto& [key, value] : merged) strings.push_back(key + "=" + value);
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> envp;
            for (auto& s : strings) envp.push_back(s.data());
            envp.push_back(nullptr);
            if (stdout_fd >= 0) {
                if (dup2(stdout_fd, STDOUT_FILENO) < 0) _exit(126);
            } else if (!freopen(stdout_path_.c_str(), "w", stdout)) {
                _exit(126);
            }
            if (!freopen(stderr_path_.c_str(), "w", stderr)) _exit(126);
            // As from a shell: a reader that goes away ends the child unless it sees to that.
            signal(SIGPIPE, SIG_DFL);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }
    ~ChildProcess() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once the child has ended within `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    std::string stdout_text() const { return read_file(stdout_path_); }
    std::string stderr_text() const { return read_file(stderr_path_); }
    pid_t pid() const { return pid_; }

  private:
    std::filesystem::path stdout_path_, stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace pellion::testing

#include "core/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <spdlog/sinks/sink.h>

#include "core/log_console_sink.hpp"
#include "core/log_rolling_file_sink.hpp"
#include "core/private_file.hpp"
#include "core/utf8.hpp"

namespace pellion::core::log {
namespace fs = std::filesystem;
namespace {

struct LevelRule {
    std::string_view prefix;  // empty for the root
    spdlog::level::level_enum level;
};

constexpr LevelRule kLevelRules[] = {
    {"", spdlog::level::warn},
    {"pellion", spdlog::level::debug},
};

bool has_prefix(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum level_for(std::string_view target) {
    const LevelRule* best = &kLevelRules[0];
    for (const auto& rule : kLevelRules) {
        if (rule.prefix.size() >= best->prefix.size() && has_prefix(target, rule.prefix)) {
            best = &rule;
        }
    }
    return best->level;
}

// The one output every logger writes to; it hands each record to the current root outputs,
// which can be swapped while others log.
class RootSink final : public spdlog::sinks::sink {
  public:
    explicit RootSink(std::vector<spdlog::sink_ptr> outputs) : outputs_(std::move(outputs)) {}

    void log(const spdlog::details::log_msg& msg) override {
        std::shared_lock lock(mutex_);
        for (auto& out : outputs_) {
            if (out->should_log(msg.level)) out->log(msg);
        }
    }
    void flush() override {
        std::shared_lock lock(mutex_);
        for (auto& out : outputs_) out->flush();
    }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // The previous outputs are handed back so that they are released outside the lock.
    std::vector<spdlog::sink_ptr> replace(std::vector<spdlog::sink_ptr> outputs) {
        std::unique_lock lock(mutex_);
        std::swap(outputs_, outputs);
        return outputs;
    }

  private:
    std::shared_mutex mutex_;
    std::vector<spdlog::sink_ptr> outputs_;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<RootSink> root =
        std::make_shared<RootSink>(std::vector<spdlog::sink_ptr>{make_console_sink()});
};

Registry& registry() {
    // Never destroyed: threads may still log while the process ends.
    static Registry* r = new Registry;
    return *r;
}

// There, but not the operator's own: another account's, or a link.
bool foreign(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid());
}

}  // namespace

spdlog::logger& for_target(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
    auto logger = std::make_unique<spdlog::logger>(std::string(target), r.root);
    logger->set_level(level_for(target));
    return *r.loggers.emplace(std::string(target), std::move(logger)).first->second;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    auto old = registry().root->replace(std::move(sinks));
}

Result<fs::path> current_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Finding the program's executable file", Error::from_error_code(ec));
    return path;
}

Result<fs::path> choose_log_dir(std::optional<std::string> env_value, Result<fs::path> executable) {
    if (env_value && is_valid_utf8(*env_value)) return fs::path(*env_value);
    if (!executable) {
        return std::unexpected(std::move(executable.error()).context("Choosing the log directory"));
    }
    auto dir = executable->parent_path() / "log";
    if (!is_valid_utf8(dir.native())) {
        return fail(fmt::format("Log directory '{}' is not valid text", dir.native()));
    }
    return dir;
}

Result<std::optional<PrivateDir>> install(const fs::path& dir, std::FILE* console) {
    // The log runs on the console alone when its folder or file is there but is not the
    // operator's own: one line on stderr, and the station goes on.
    auto refused = [&](const Error& why) {
        fmt::print(stderr, "Log file not written (logging to the console only): {}\n",
                   why.one_line());
        set_sinks({make_console_sink(console)});
        return Result<std::optional<PrivateDir>>{};
    };
    std::optional<PrivateDir> made;
    // An empty path is the working directory, which exists and is not ours to narrow.
    if (!dir.empty()) {
        auto private_dir = create_private_dir(dir);
        if (!private_dir && foreign(dir)) return refused(private_dir.error());
        if (!private_dir) {
            return fail(fmt::format("Creating log directory '{}'", dir.native()),
                        Error(private_dir.error().chain().back()));
        }
        made = std::move(*private_dir);
    }
    auto file = RollingFileSink::open(dir);
    if (!file && foreign(dir / "pellion.log")) return refused(file.error());
    if (!file) return std::unexpected(Error(file.error().chain().back()));
    set_sinks({std::move(*file), make_console_sink(console)});
    return made;
}

void write_banner() {
    LOG_INFO("pellion", "");
    LOG_INFO("pellion", "");
    LOG_INFO("pellion", "Welcome to the Pellion!");
    LOG_INFO("pellion", "================================");
}

void flush() {
    registry().root->flush();
}

}  // namespace pellion::core::log

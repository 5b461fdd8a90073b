#pragma once

// The process log. Every record carries a target (the module path under `pellion`),
// the source line and a message:
//
//     LOG_INFO("pellion::tasks::barcode_scanner", "Scanned {}", text);
//
// Records go to the root outputs: after `install`, the log file and the console.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/private_file.hpp"

namespace pellion::core::log {

// The logger for a target; its level follows the most specific configured prefix: `pellion`
// and its `::` children at DEBUG, everything else at WARN.
spdlog::logger& for_target(std::string_view target);

}  // namespace pellion::core::log

#define PELLION_LOG(target, level, ...) \
    SPDLOG_LOGGER_CALL((&::pellion::core::log::for_target(target)), level, __VA_ARGS__)
#define LOG_TRACE(target, ...) PELLION_LOG(target, ::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(target, ...) PELLION_LOG(target, ::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(target, ...) PELLION_LOG(target, ::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(target, ...) PELLION_LOG(target, ::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(target, ...) PELLION_LOG(target, ::spdlog::level::err, __VA_ARGS__)

namespace pellion::core::log {

// Replaces the root outputs of every logger, present and future (tests capture records this
// way). Safe while other threads log.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// The running program's executable file.
Result<std::filesystem::path> current_executable();

// The log directory: `env_value` (PELLION_LOG_DIR) when set and valid UTF-8 (empty means the
// working directory), else `log` beside the executable. Fails when neither gives a usable path.
Result<std::filesystem::path> choose_log_dir(
    std::optional<std::string> env_value,
    Result<std::filesystem::path> executable = current_executable());

// Creates `dir` with its parents (0700, `create_private_dir`) and makes the log file
// `<dir>/pellion.log` (0600) and the console `console` the root outputs, in that order. A folder
// or file there that is not the operator's own (another account's, a link) is refused with one
// line on standard error: the console alone is the output and the station runs on. Returns the
// folder made or checked (none for the working directory or a refusal), whose narrowing the
// caller logs after the banner.
Result<std::optional<PrivateDir>> install(const std::filesystem::path& dir,
                                          std::FILE* console = stdout);

// The first records of every run.
void write_banner();

// Hands every record written so far to the operating system.
void flush();

}  // namespace pellion::core::log

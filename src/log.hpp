#pragma once

// The process log. Every record carries a target (the module path under `pellion`),
// the source line and a message:
//
//     LOG_INFO("pellion::tasks::barcode_scanner", "Scanned {}", text);

#include <memory>
#include <vector>
#include <string_view>

#include <spdlog/spdlog.h>

namespace pellion::log {

// The logger for a target; its level follows the most specific configured prefix.
spdlog::logger& for_target(std::string_view target);

}  // namespace pellion::log

#define PELLION_LOG(target, level, ...) \
    SPDLOG_LOGGER_CALL((&::pellion::log::for_target(target)), level, __VA_ARGS__)
#define LOG_TRACE(target, ...) PELLION_LOG(target, ::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(target, ...) PELLION_LOG(target, ::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(target, ...) PELLION_LOG(target, ::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(target, ...) PELLION_LOG(target, ::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(target, ...) PELLION_LOG(target, ::spdlog::level::err, __VA_ARGS__)

namespace pellion::log {

// Replaces the outputs of every logger, present and future (tests capture records this way).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace pellion::log

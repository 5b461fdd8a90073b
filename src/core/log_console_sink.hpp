#pragma once

#include <cstdio>

#include <spdlog/sinks/sink.h>

namespace pellion::log {

// The console output: log lines on `out`, the level name coloured when `out` is a terminal.
spdlog::sink_ptr make_console_sink(std::FILE* out = stdout);

}  // namespace pellion::log

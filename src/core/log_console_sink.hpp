#pragma once

#include <cstdio>

#include <spdlog/sinks/sink.h>

namespace pellion::core::log {

// The console output: log lines on `out`, the level name coloured when `out` is a terminal.
// When its reader has gone (the write fails with EPIPE) it says so once on standard error and
// writes nothing more; other write failures are reported once until a write succeeds again.
// The process must ignore SIGPIPE (`ignore_broken_pipes`) for the write to fail instead.
spdlog::sink_ptr make_console_sink(std::FILE* out = stdout);

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE instead of ending
// the process. Process-wide; called first thing in main.
void ignore_broken_pipes();

}  // namespace pellion::core::log

#include "core/log_console_sink.hpp"

#include <unistd.h>

#include <spdlog/sinks/ansicolor_sink.h>

#include "core/log_line_formatter.hpp"

namespace pellion::log {

spdlog::sink_ptr make_console_sink(std::FILE* out) {
    using spdlog::color_mode;
    // A terminal is coloured whatever TERM says; anything else never is.
    auto mode = ::isatty(::fileno(out)) ? color_mode::always : color_mode::never;
    auto sink =
        std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(out, mode);
    sink->set_formatter(std::make_unique<LineFormatter>());
    return sink;
}

}  // namespace pellion::log

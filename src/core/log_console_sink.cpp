#include "core/log_console_sink.hpp"

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "core/log_line_formatter.hpp"

namespace pellion::core::log {
namespace {

using ColourSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;

// spdlog's colour sink writes through stdio and ignores failures; this one looks at the
// stream's error state after every record.
class ConsoleSink final : public spdlog::sinks::sink {
  public:
    ConsoleSink(std::FILE* out, spdlog::color_mode mode)
        : out_(out), inner_(std::make_unique<ColourSink>(out, mode)) {
        inner_->set_formatter(std::make_unique<LineFormatter>());
    }

    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // The stream's error flag is sticky: left set, one old failure would make check() treat
        // every later record as failed.
        std::clearerr(out_);
        errno = 0;
        inner_->log(msg);
        check("writing");
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        std::clearerr(out_);
        errno = 0;
        inner_->flush();
        check("flushing");
    }
    // A pattern is ignored, so it cannot displace the LineFormatter layout; set_formatter still
    // can.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mutex_);
        inner_->set_formatter(std::move(formatter));
    }

  private:
    void check(std::string_view what) {
        if (!std::ferror(out_)) {
            failing_ = false;
            return;
        }
        // Saved before any printing, which may change errno. It can be 0 even though the stream
        // reports an error, hence the "stream error" text below.
        const int err = errno;
        if (err == EPIPE) {
            // Nobody reads the console any more: stop writing to it for good.
            closed_ = true;
            fmt::print(stderr, "Console log: {} failed: {}; console output stopped\n", what,
                       std::system_category().message(err));
        } else if (!failing_) {
            failing_ = true;
            fmt::print(stderr, "Console log: {} failed: {}\n", what,
                       err ? std::system_category().message(err) : std::string("stream error"));
        }
        std::fflush(stderr);
    }

    std::mutex mutex_;
    std::FILE* out_;
    std::unique_ptr<ColourSink> inner_;
    bool closed_ = false;
    bool failing_ = false;
};

}  // namespace

spdlog::sink_ptr make_console_sink(std::FILE* out) {
    using spdlog::color_mode;
    // A terminal is coloured whatever TERM says; anything else never is.
    auto mode = ::isatty(::fileno(out)) ? color_mode::always : color_mode::never;
    return std::make_shared<ConsoleSink>(out, mode);
}

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace pellion::core::log

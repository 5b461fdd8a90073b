#pragma once

// Captures log records as "LEVEL|target|message" lines for assertions.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"

namespace pellion::testing {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::size_t count(const std::string& line) {
        // Counts on a copy; lines() takes the mutex itself, and locking it here as well would
        // deadlock.
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    std::size_t count_containing(const std::string& part) {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
    }

  protected:
    // spdlog's base_sink calls this with mutex_ already held, so it must not lock again.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Indexed by spdlog's level number; error (4) and critical (5) both read "ERROR".
        static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                                "ERROR", "ERROR", "OFF"};
        lines_.push_back(std::string(names[msg.level]) + "|" +
                         std::string(msg.logger_name.begin(), msg.logger_name.end()) + "|" +
                         std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// Routes every logger to a fresh capture sink for the lifetime of this object.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) { core::log::set_sinks({sink_}); }
    ~LogCapture() { core::log::set_sinks({}); }
    CaptureSink& operator*() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

  private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace pellion::testing

/*
 * Hands out one logger per target, created on first use and kept in a process-wide registry whose
 * mutex covers both lookup and a change of outputs.
 */
#include "log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

namespace pellion::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
};

Registry& registry() {
    static Registry r;
    return r;
}

spdlog::level::level_enum level_for(std::string_view target) {
    // The separator is part of the test: "pellion::metrics" gets debug, but "pellionx" falls
    // through to warn.
    if (target == "pellion" || target.starts_with("pellion::")) return spdlog::level::debug;
    return spdlog::level::warn;
}

}  // namespace

spdlog::logger& for_target(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
    auto logger =
        std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
    logger->set_level(level_for(target));
    // Entries are never erased and map nodes do not move, so the reference outlives the lock.
    return *r.loggers.emplace(std::string(target), std::move(logger)).first->second;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks = std::move(sinks);
    // Each logger copied the sink list when it was built, so changing the registry's list alone
    // would reach only later ones.
    for (auto& [name, logger] : r.loggers) logger->sinks() = r.sinks;
}

}  // namespace pellion::log

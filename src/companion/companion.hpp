#pragma once

// HTTP client for the companion service on this machine.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "models/models.hpp"
#include "runtime.hpp"

namespace pellion::companion {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Told how each request ended: with no error when any HTTP response came back, else with the
// failure to connect, send or receive. Called on a runtime thread.
using ExchangeObserver = std::function<void(const Error* failure)>;

struct Config {
    std::string base_url = "http://127.0.0.1:8000";
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(500);
    WallClock clock = [] { return std::chrono::system_clock::now(); };
    ExchangeObserver observer = nullptr;
};

// Seconds since the epoch with the fraction; fails for a time before the epoch.
Result<double> seconds_since_epoch(std::chrono::system_clock::time_point t);
// Compact JSON, keys in the order the service expects.
std::string to_json(const models::BatteryScan& scan);
std::string to_json(const models::AssemblyReport& report);

// Shared by the scanner and the assembly manager; requests may be in flight concurrently.
// Each request runs on the awaiting coroutine's executor.
class CompanionClient {
  public:
    static Result<std::shared_ptr<CompanionClient>> build(Config config = {});

    // Arguments are taken by value: the coroutine keeps its own copies, so a request may be
    // spawned and outlive the caller's objects.
    // GET /serial_mapping/<serial>: the product serial, the whole body as text.
    Task<Result<std::string>> serial_mapping(models::Pcb pcb);
    // The report of `battery` scanned now; fails when the clock reads before the epoch.
    Result<models::BatteryScan> battery_scan(models::Battery battery) const;
    // POST /battery_scanned; any status counts as delivered.
    Task<Result<void>> battery_scanned(models::BatteryScan scan);
    // Both of the above.
    Task<Result<void>> battery_scanned(models::Battery battery);
    // POST /assembly_report; any 2xx status is success.
    Task<Result<void>> assembly_report(models::OrvitPcb pcb,
                                       std::optional<models::Battery> battery);

  private:
    struct Impl;
    explicit CompanionClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace pellion::companion

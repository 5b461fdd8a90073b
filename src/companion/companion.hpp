#pragma once

// HTTP client for the companion service on this machine.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/config.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/models.hpp"

namespace pellion::companion {

// The context of an assembly report that did not get through to the service (as opposed to
// one that could not be made, such as with a clock before the epoch).
inline constexpr std::string_view kReportNotDelivered = "Sending battery assignment request";

// Seconds since the epoch with the fraction; fails for a time before the epoch.
core::Result<double> seconds_since_epoch(std::chrono::system_clock::time_point t);
// Compact JSON, keys in the order the service expects.
std::string to_json(const models::BatteryScan& scan);
std::string to_json(const models::AssemblyReport& report);

// Shared by the scanner and the assembly manager; requests may be in flight concurrently.
// Each request runs on the awaiting coroutine's executor.
class CompanionClient {
  public:
    static core::Result<std::shared_ptr<CompanionClient>> build(Config config = {});

    // Arguments are taken by value: the coroutine keeps its own copies, so a request may be
    // spawned and outlive the caller's objects.
    // GET /serial_mapping/<serial>: the product serial, the whole body as text.
    core::Task<core::Result<std::string>> serial_mapping(models::Pcb pcb);
    // The report of `battery` scanned now; fails when the clock reads before the epoch.
    core::Result<models::BatteryScan> battery_scan(models::Battery battery) const;
    // POST /battery_scanned; any status counts as delivered.
    core::Task<core::Result<void>> battery_scanned(models::BatteryScan scan);
    // Both of the above.
    core::Task<core::Result<void>> battery_scanned(models::Battery battery);
    // POST /assembly_report; any 2xx status is success.
    core::Task<core::Result<void>> assembly_report(models::OrvitPcb pcb,
                                                   std::optional<models::Battery> battery);
    // The same request; succeeds with the HTTP status whatever it is, fails only when the
    // report was not delivered (or the clock reads before the epoch).
    core::Task<core::Result<unsigned>> send_assembly_report(models::OrvitPcb pcb,
                                                            std::optional<models::Battery> battery);
    // The error `assembly_report` gives for a delivered report with `status`, if any.
    static core::Result<void> check_assembly_status(unsigned status);

  private:
    struct Impl;
    explicit CompanionClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace pellion::companion

#pragma once

// A real AssemblyManager on a runtime of its own, with real channels and a loopback companion
// service, for the assembly tests and the pairing benchmark.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "companion/companion.hpp"
#include "core/channels.hpp"
#include "models/station_types.hpp"
#include "tasks/assembly_manager/assembly_manager.hpp"

#include "support/fake_companion.hpp"
#include "support/polling.hpp"
#include "support/test_peers.hpp"

namespace pellion::testing {

using namespace std::chrono_literals;

// The manager's log target, and the line it logs for every report it sends.
inline constexpr const char* kLogTarget = "pellion::tasks::assembly_manager";
inline const std::string kReportLine =
    std::string("DEBUG|") + kLogTarget + "|Sending assembly report to zorbin-companion";

struct StationOptions {
    std::string companion_url{};  // empty: the station's own FakeCompanion
    companion::WallClock clock = [] { return std::chrono::system_clock::now(); };
    int threads = 2;
};

// The manager and every channel end it talks to. Declared in destruction order: the runtime
// stops before the manager it runs goes away.
class AssemblyStation {
  public:
    explicit AssemblyStation(StationOptions options = {}) {
        auto [btx, brx] = broadcast<models::Battery>(1);
        auto [ptx, prx] = broadcast<models::OrvitPcb>(1);
        auto [stx, srx] = bounded_queue<AssemblyStatus>(1);
        auto [qtx, qrx] = bounded_queue<PrintRequest>(1);
        battery_tx.emplace(std::move(btx));
        pcb_tx.emplace(std::move(ptx));
        status_rx.emplace(std::move(srx));
        print_rx.emplace(std::move(qrx));
        status_tx.emplace(stx);
        print_tx.emplace(qtx);
        ui->context = gui;

        companion::Config config;
        config.base_url =
            options.companion_url.empty() ? companion.base_url() : options.companion_url;
        config.clock = options.clock;
        auto client = companion::CompanionClient::build(config);
        if (!client) throw std::runtime_error(client.error().one_line());

        manager = std::make_unique<tasks::AssemblyManager>(
            ui, *client, selection, std::move(brx), std::move(prx), std::move(stx), std::move(qtx));
        for (int i = 0; i < options.threads; ++i) threads_.emplace_back([this] { io.run(); });
    }

    ~AssemblyStation() {
        work_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }

    // Runs bind once; its result is collected by `bind_result`.
    void start() {
        {
            std::lock_guard lock(mutex_);
            result_.reset();
        }
        boost::asio::co_spawn(io, manager->bind(),
                              [this](std::exception_ptr e, Result<void> result) {
                                  if (e) result = fail("bind threw");
                                  std::lock_guard lock(mutex_);
                                  result_ = std::move(result);
                              });
    }
    std::optional<Result<void>> bind_result(std::chrono::milliseconds timeout = 3s) {
        std::optional<Result<void>> out;
        eventually(
            [&] {
                std::lock_guard lock(mutex_);
                out = result_;
                return out.has_value();
            },
            timeout);
        return out;
    }

    void select(std::optional<models::ProductId> product) {
        std::lock_guard lock(selection->mutex);
        selection->value = product;
    }
    // The test's own senders are dropped so that only the manager's remain.
    void drop_test_senders() {
        status_tx.reset();
        print_tx.reset();
    }

    FakeCompanion companion;
    std::optional<BroadcastSender<models::Battery>> battery_tx;
    std::optional<BroadcastSender<models::OrvitPcb>> pcb_tx;
    std::optional<QueueReceiver<AssemblyStatus>> status_rx;
    std::optional<QueueReceiver<PrintRequest>> print_rx;
    // Extra senders, to fill a channel before the manager sends on it.
    std::optional<QueueSender<AssemblyStatus>> status_tx;
    std::optional<QueueSender<PrintRequest>> print_tx;
    ProductSelection selection = std::make_shared<ProductSelectionCell>();
    std::shared_ptr<CountingGui> gui = std::make_shared<CountingGui>();
    UiContextContainer ui = std::make_shared<UiContextCell>();
    std::unique_ptr<tasks::AssemblyManager> manager;
    boost::asio::io_context io;

  private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io);
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::optional<Result<void>> result_;
};

}  // namespace pellion::testing

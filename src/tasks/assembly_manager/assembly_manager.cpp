#include "tasks/assembly_manager/assembly_manager.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/async_send.hpp"
#include "core/log.hpp"
#include "station/recorder.hpp"
#include "station/ui_context.hpp"

// g++ 12 mistakes Asio's aligned coroutine-frame allocation for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pellion::tasks::assembly_manager {
namespace {

constexpr auto kLogTarget = "pellion::tasks::assembly_manager";

// Takes at most one value from `rx`; `accept` sees a value that was taken.
template <class T, class Accept>
core::Result<void> read_channel(core::BroadcastReceiver<T>& rx, const char* name, Accept accept) {
    auto read = rx.poll();
    if (read) {
        if (*read) accept(std::move(**read));
        return {};
    }
    if (auto* lag = std::get_if<core::Lagged>(&read.error())) {
        return core::fail(fmt::format("{} scan receive channel lagged. {} scans were missed.", name,
                                      lag->missed));
    }
    return core::fail(
        fmt::format("{} scan receive channel disconnected. Exiting assembly manager task.", name));
}

std::optional<std::string> battery_serial(const std::optional<models::Battery>& battery) {
    if (!battery) return std::nullopt;
    return battery->serial_number;
}

}  // namespace

AssemblyManager::AssemblyManager(station::UiContextContainer ui_context,
                                 std::shared_ptr<companion::CompanionClient> client,
                                 station::ProductSelection product_selection,
                                 core::BroadcastReceiver<models::Battery> battery_rx,
                                 core::BroadcastReceiver<models::OrvitPcb> pcb_rx,
                                 core::QueueSender<models::AssemblyStatus> status_tx,
                                 std::shared_ptr<station::LabelDesk> labels,
                                 station::SharedStationRecorder recorder)
    : ui_context_(std::move(ui_context)),
      client_(std::move(client)),
      product_selection_(std::move(product_selection)),
      battery_rx_(std::move(battery_rx)),
      pcb_rx_(std::move(pcb_rx)),
      status_tx_(std::move(status_tx)),
      labels_(std::move(labels)),
      recorder_(recorder ? std::move(recorder) : std::make_shared<station::StationRecorder>()) {}

core::Task<core::Result<void>> AssemblyManager::bind() {
    for (;;) {
        core::Result<void> result = co_await cycle();
        if (!result) co_return result;
        co_await core::sleep_for(kAssemblyPollPeriod);
    }
}

core::Task<core::Result<void>> AssemblyManager::cycle() {
    // Results of co_await are kept in named locals (g++ 12, see core/runtime.hpp).
    auto read = core::with_context(read_battery_channel(),
                                   "Checking for battery result on receive channel");
    if (!read) co_return read;
    read = core::with_context(read_pcb_channel(), "Checking for PCB result on receive channel");
    if (!read) co_return read;
    const std::optional<models::ProductId> selected = product_selection_->get();

    const bool paired =
        pcb_ && selected && (battery_ || selected->family == models::ProductFamily::K);
    if (!paired) co_return core::Result<void>{};

    models::OrvitPcb board = std::move(*pcb_);
    pcb_.reset();
    std::optional<models::Battery> scanned_battery = std::move(battery_);
    battery_.reset();

    const auto product = models::ProductId::from_str(board.product_sn);
    if (!product || *product != *selected) {
        recorder_->pairing_finished({.time = std::chrono::system_clock::now(),
                                     .selected = *selected,
                                     .product_serial = board.product_sn,
                                     .board = board.pcb_sn.ser,
                                     .battery = battery_serial(scanned_battery),
                                     .outcome = models::PairingOutcome::WrongProduct});
        models::AssemblyStatus notice{models::AssemblyStatus::WrongProduct{}};
        core::Result<void> sent = co_await send_status(std::move(notice));
        if (!sent) co_return sent;
        request_repaint();
        co_return core::Result<void>{};
    }

    LOG_DEBUG(kLogTarget, "Sending assembly report to zorbin-companion");
    core::Result<void> step =
        co_await submit_assembly_report(std::move(scanned_battery), board, *selected);
    if (!step) co_return step;
    auto labels = print_labels(board);
    if (!labels) co_return std::unexpected(std::move(labels.error()));
    models::AssemblyStatus notice{models::AssemblyStatus::Complete{std::move(board), *labels}};
    step = co_await send_status(std::move(notice));
    if (!step) co_return step;
    request_repaint();
    co_return core::Result<void>{};
}

core::Result<void> AssemblyManager::read_battery_channel() {
    return read_channel(battery_rx_, "Battery", [this](models::Battery scan) {
        if (!scan.is_outdated()) battery_ = std::move(scan);
    });
}

core::Result<void> AssemblyManager::read_pcb_channel() {
    return read_channel(pcb_rx_, "PCB", [this](models::OrvitPcb scan) { pcb_ = std::move(scan); });
}

core::Task<core::Result<void>> AssemblyManager::submit_assembly_report(
    std::optional<models::Battery> scanned_battery, models::OrvitPcb board,
    models::ProductId selected) {
    models::PairingRecord record{.time = std::chrono::system_clock::now(),
                                 .selected = selected,
                                 .product_serial = board.product_sn,
                                 .board = board.pcb_sn.ser,
                                 .battery = battery_serial(scanned_battery)};
    const auto started = std::chrono::steady_clock::now();
    auto status = co_await client_->send_assembly_report(std::move(board), scanned_battery);
    record.report_duration = std::chrono::steady_clock::now() - started;
    core::Result<void> report = status ? companion::CompanionClient::check_assembly_status(*status)
                                       : core::Result<void>(std::unexpected(status.error()));
    if (!status) {
        record.outcome = models::PairingOutcome::NotDelivered;
        record.error = status.error().one_line();
    } else if (!report) {
        record.outcome = models::PairingOutcome::Refused;
        record.http_status = static_cast<int>(*status);
        record.error = report.error().one_line();
    }
    recorder_->pairing_finished(record);
    if (!report) {
        // The pair is dropped: the operator has to scan the board again, so the window says so.
        std::string reason = fmt::format("companion answered {}", status.value_or(0));
        if (!status) {
            reason = status.error().message() == companion::kReportNotDelivered
                         ? "companion unreachable"
                         : "report not sent: " + status.error().one_line();
        }
        models::AssemblyStatus notice{models::AssemblyStatus::NotReported{std::move(reason)}};
        core::Result<void> sent = co_await send_status(std::move(notice));
        if (!sent) co_return sent;
        request_repaint();
    }
    co_return core::with_context(std::move(report),
                                 "Attempting to submit battery assignment to zorbin-companion");
}

core::Result<models::LabelKey> AssemblyManager::print_labels(const models::OrvitPcb& board) {
    const models::LabelKey key = labels_->ask({.purpose = models::LabelPurpose::Assembly,
                                               .text = board.product_sn,
                                               .copies = kLabelsPerAssembly});
    if (!key)
        return core::fail("Sending barcode to printer channel",
                          core::Error(core::kSendOnClosedChannel));
    return key;
}

core::Task<core::Result<void>> AssemblyManager::send_status(models::AssemblyStatus status) {
    const auto failed = co_await core::async_send(status_tx_, std::move(status));
    if (failed) {
        co_return core::fail("Sending assembly status notification",
                             core::Error(core::kSendOnClosedChannel));
    }
    co_return core::Result<void>{};
}

void AssemblyManager::request_repaint() {
    station::request_repaint(ui_context_);
}

}  // namespace pellion::tasks::assembly_manager

#include "background_thread/background_thread_default_handle.hpp"

#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "station/health_cell.hpp"
#include "station/label_recovery.hpp"
#include "station/sound_switch.hpp"
#include "station/ui_context.hpp"

namespace pellion::background_thread {
namespace {

constexpr auto kLogTarget = "pellion::background_thread";

void log_disconnected(std::string_view channel) {
    LOG_ERROR(kLogTarget,
              "{} channel disconnected. That's a real problem... we're probably quitting soon",
              channel);
}

// One non-waiting read of a broadcast receiver, with the window's records for lag and closing.
template <class T>
std::optional<T> receive_news(core::BroadcastReceiver<T>& rx, std::string_view channel) {
    auto read = rx.poll();
    if (read) return std::move(*read);
    if (auto* lag = std::get_if<core::Lagged>(&read.error())) {
        LOG_ERROR(kLogTarget, "{} channel lagged by {} events", channel, lag->missed);
    } else {
        log_disconnected(channel);
    }
    return std::nullopt;
}

}  // namespace

DefaultBackgroundThreadHandle::DefaultBackgroundThreadHandle(
    std::optional<JoinHandle> join_handle, core::QueueSender<models::StopRequest> stop_tx,
    station::ProductSelection product_selection, core::BroadcastReceiver<models::OrvitPcb> pcb_rx,
    core::BroadcastReceiver<models::Battery> battery_rx,
    core::QueueReceiver<models::AssemblyStatus> status_rx,
    std::shared_ptr<station::LabelDesk> labels, station::UiContextContainer ui_context,
    station::SharedStationHealth health, std::shared_ptr<station::LabelRecovery> recovery,
    std::shared_ptr<models::HistorySource> history, std::shared_ptr<station::SoundSwitch> sound)
    : join_handle_(std::move(join_handle)),
      stop_tx_(std::move(stop_tx)),
      product_selection_(std::move(product_selection)),
      pcb_rx_(std::move(pcb_rx)),
      battery_rx_(std::move(battery_rx)),
      status_rx_(std::move(status_rx)),
      labels_(std::move(labels)),
      ui_context_(std::move(ui_context)),
      health_(std::move(health)),
      recovery_(std::move(recovery)),
      history_(std::move(history)),
      sound_(std::move(sound)) {}

DefaultBackgroundThreadHandle::~DefaultBackgroundThreadHandle() {
    stop_tx_.reset();
    // Destroying a `std::thread` that is still joinable ends the program, so it is detached here.
    // After `stop` the handle is empty and this does nothing.
    if (join_handle_ && join_handle_->thread.joinable()) join_handle_->thread.detach();
}

core::Result<void> DefaultBackgroundThreadHandle::stop() {
    LOG_DEBUG(kLogTarget, "Sending stop signal to background thread");
    const bool sent = !stop_tx_->send(models::StopRequest{});
    // Joined also when the send failed: a thread that ended early (a failed start) has its
    // reason, which is the error to report.
    std::optional<std::string> failure;
    if (join_handle_) {
        JoinHandle handle = std::move(*join_handle_);
        join_handle_.reset();
        handle.thread.join();
        if (handle.outcome) {
            failure = std::move(handle.outcome->failure);
            work_left_behind_ = handle.outcome->work_left_behind;
        }
    }
    if (failure)
        return core::fail(fmt::format("Failed to join with background BLE thread: {}", *failure));
    if (!sent)
        return core::fail("Attempting to send stop", core::Error(core::kSendOnClosedChannel));
    return {};
}

void DefaultBackgroundThreadHandle::set_product_selection(models::ProductId product) {
    std::lock_guard lock(product_selection_->mutex);
    product_selection_->value = product;
}

void DefaultBackgroundThreadHandle::clear_product_selection() {
    std::lock_guard lock(product_selection_->mutex);
    product_selection_->value.reset();
}

std::optional<models::ProductId> DefaultBackgroundThreadHandle::get_product_selection() {
    return product_selection_->get();
}

std::optional<models::OrvitPcb> DefaultBackgroundThreadHandle::receive_pcb() {
    return receive_news(pcb_rx_, "PCB");
}

std::optional<models::Battery> DefaultBackgroundThreadHandle::receive_battery() {
    return receive_news(battery_rx_, "Battery");
}

std::optional<models::AssemblyStatus> DefaultBackgroundThreadHandle::receive_assembly_status() {
    auto result = status_rx_.try_receive();
    if (auto* status = std::get_if<models::AssemblyStatus>(&result)) return std::move(*status);
    if (std::get<core::TryReceiveError>(result) == core::TryReceiveError::Disconnected)
        log_disconnected("Assembly complete");
    return std::nullopt;
}

void DefaultBackgroundThreadHandle::print_barcode(std::string text) {
    ask({.purpose = models::LabelPurpose::Reprint, .text = std::move(text)});
}

models::LabelView DefaultBackgroundThreadHandle::get_label_view(models::LabelKey key) {
    return labels_->view(key);
}

void DefaultBackgroundThreadHandle::reprint_labels(models::LabelKey labels, std::string text) {
    ask({.purpose = models::LabelPurpose::Reprint,
         .text = std::move(text),
         .of = models::ReprintOfLabels{labels}});
}

void DefaultBackgroundThreadHandle::reprint_assembly(models::AssemblyRef assembly,
                                                     std::string product_serial) {
    ask({.purpose = models::LabelPurpose::Reprint,
         .text = std::move(product_serial),
         .of = models::ReprintOfAssembly{std::move(assembly)}});
}

void DefaultBackgroundThreadHandle::ask(station::LabelAsk ask) {
    if (!labels_->ask(std::move(ask)))
        LOG_ERROR(kLogTarget, "Failed to send barcode data to printer channel: {}",
                  core::kSendOnClosedChannel);
}

station::UiContextContainer DefaultBackgroundThreadHandle::get_ui_context_container() {
    return ui_context_;
}

models::StationHealth DefaultBackgroundThreadHandle::get_station_health() {
    return health_ ? health_->get() : models::StationHealth{};
}

models::UnprintedLabels DefaultBackgroundThreadHandle::get_unprinted_labels() {
    return recovery_ ? recovery_->unprinted_labels() : models::UnprintedLabels{};
}

void DefaultBackgroundThreadHandle::print_unprinted_labels() {
    if (recovery_) recovery_->print_unprinted_labels();
}

void DefaultBackgroundThreadHandle::dismiss_unprinted_labels() {
    if (recovery_) recovery_->dismiss_unprinted_labels();
}

void DefaultBackgroundThreadHandle::request_history(models::HistoryRequest request) {
    if (history_) history_->request_history(std::move(request));
}

std::optional<models::HistoryResult> DefaultBackgroundThreadHandle::receive_history() {
    return history_ ? history_->take_history() : std::nullopt;
}

bool DefaultBackgroundThreadHandle::sound_on() {
    // Without a switch this stays false, even after `set_sound_on(true)`.
    return sound_ ? sound_->sound_on() : false;
}

void DefaultBackgroundThreadHandle::set_sound_on(bool on) {
    if (sound_) sound_->set_sound_on(on);
}

}  // namespace pellion::background_thread

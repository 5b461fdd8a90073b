#include "tasks/barcode_scanner/barcode_scanner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/log.hpp"
#include "models/text.hpp"
#include "station/ui_context.hpp"

namespace pellion::tasks::barcode_scanner {
namespace {

constexpr auto kLogTarget = "pellion::tasks::barcode_scanner";
// A product serial, as a label's QR code holds it: the product's code and ten more.
constexpr std::size_t kProductSerialLength = 13;

using Watch = asio::posix::stream_descriptor;

// A watch on the source's descriptor through a duplicate of it, so that the reactor can say
// when the device has events. Empty when the source offers no descriptor.
std::optional<Watch> watch_descriptor(const asio::any_io_executor& executor, int fd) {
    if (fd < 0) return std::nullopt;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    Watch watch(executor);
    boost::system::error_code ec;
    watch.assign(copy, ec);
    if (ec) {
        ::close(copy);
        return std::nullopt;
    }
    return watch;
}

enum class Wake { Readable, TimedOut, Unwatchable };

// The reactor watches edge-triggered: an edge between the last empty read and this wait is
// missed, so the wait is bounded and the device is read again after `limit` regardless.
core::Task<Wake> wait_readable(Watch& watch, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(watch.get_executor(), limit);
    auto readable = watch.async_wait(Watch::wait_read, asio::as_tuple(asio::use_awaitable));
    auto timeout = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto woke = co_await (std::move(readable) || std::move(timeout));
    if (woke.index() == 1) co_return Wake::TimedOut;
    // Regular files, for one, cannot be watched.
    auto [ec] = std::get<0>(woke);
    co_return ec ? Wake::Unwatchable : Wake::Readable;
}

}  // namespace

BarcodeScanner::BarcodeScanner(station::UiContextContainer ui_context,
                               station::ProductSelection product_selection,
                               core::BroadcastSender<models::Battery> battery_tx,
                               core::BroadcastSender<models::OrvitPcb> pcb_tx,
                               std::shared_ptr<companion::CompanionClient> companion,
                               asio::thread_pool& blocking_pool, BarcodeScannerConfig config)
    : ui_context_(std::move(ui_context)),
      product_selection_(std::move(product_selection)),
      battery_tx_(std::move(battery_tx)),
      pcb_tx_(std::move(pcb_tx)),
      companion_(std::move(companion)),
      blocking_pool_(blocking_pool),
      config_(std::move(config)) {}

bool BarcodeScanner::open_failure_reportable() const {
    return !last_open_failure_ || config_.clock() - *last_open_failure_ > kQuietPeriod;
}

core::Task<core::Result<std::filesystem::path>> BarcodeScanner::select_barcode_scanner_path() {
    // Lambdas are named before a co_await (g++ 12, see core/runtime.hpp).
    auto list = [dir = config_.device_dir, marker = config_.marker] {
        return list_device_dir(dir, marker);
    };
    auto listing = co_await core::run_blocking(blocking_pool_, std::move(list));
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    if (listing->match) co_return std::move(*listing->match);
    // A scanner the plant named is never replaced by another device: that may be the
    // operator's keyboard, which would stop typing anywhere once grabbed.
    if (config_.marker_set) {
        co_return core::fail(fmt::format("no entry under {} matches PELLION_SCANNER={}",
                                         path_text(config_.device_dir), config_.marker));
    }

    if (open_failure_reportable()) {
        LOG_WARN(kLogTarget,
                 "Failed to find Adesso-branded barcode scanner. Falling back to first entry in "
                 "/dev/input/by-id instead");
    }
    if (!listing->first)
        co_return core::fail("/dev/input/by-id is empty! No barcode scanners available!");
    co_return std::move(*listing->first);
}

core::Task<core::Result<BarcodeScanner::OpenDevice>> BarcodeScanner::take_device() {
    auto path = co_await select_barcode_scanner_path();
    if (!path) {
        co_return std::unexpected(
            std::move(path.error()).context("Selecting barcode scanner path"));
    }
    auto open_job = [open = config_.open_device, p = *path] { return open(p); };
    auto source = co_await core::run_blocking(blocking_pool_, std::move(open_job));
    if (!source) co_return std::unexpected(std::move(source.error()));
    co_return OpenDevice{std::move(*path), std::move(*source)};
}

core::Task<core::Result<void>> BarcodeScanner::scan() {
    if (!device_) {
        auto device = co_await take_device();
        if (!device) {
            core::Error error = std::move(device.error()).context("Opening scanning device");
            if (config_.health) config_.health->scanner_missing(error);
            // While no scanner is usable, report that once a day rather than every cycle.
            if (!open_failure_reportable()) co_return core::Result<void>{};
            last_open_failure_ = config_.clock();
            co_return std::unexpected(std::move(error));
        }
        device_ = std::move(*device);
    }
    if (config_.health) config_.health->scanner_ready();
    co_return co_await read_events();
}

core::Task<core::Result<void>> BarcodeScanner::read_events() {
    // Local to the cycle, and empty whenever a cycle ends while the device is held: only a
    // dispatch ends it then, and that comes after Enter has taken the barcode out.
    std::string key_buffer;
    std::optional<Watch> watch =
        watch_descriptor(co_await asio::this_coro::executor, device_->source->wait_descriptor());
    // Set when the descriptor said readable and no event has been read since: a descriptor
    // that keeps saying so without events is polled instead of spinning on it.
    bool woken_without_event = false;
    for (;;) {
        ReadResult read = device_->source->next_event();
        if (read.status != ReadStatus::WouldBlock) woken_without_event = false;
        switch (read.status) {
            case ReadStatus::Event: {
                auto handled = co_await parse_event(read.event, key_buffer);
                if (!handled) {
                    co_return std::unexpected(
                        std::move(handled.error()).context("Handling barcode scanner event"));
                }
                break;
            }
            case ReadStatus::Sync:
                LOG_WARN(kLogTarget, "Received SYNC status. Ruh roh! (Corresponding event: {})",
                         describe_event(read.event));
                // Keys were lost: what was typed so far would glue onto the next barcode.
                key_buffer.clear();
                break;
            case ReadStatus::WouldBlock:
                if (watch && !woken_without_event) {
                    Wake wake = co_await wait_readable(*watch, kWatchLimit);
                    if (wake == Wake::Unwatchable) {
                        watch.reset();
                        co_await core::sleep_for(kIdleSleep);
                    }
                    woken_without_event = wake == Wake::Readable;
                } else {
                    woken_without_event = false;
                    co_await core::sleep_for(kIdleSleep);
                }
                break;
            case ReadStatus::Error: {
                std::error_code ec;
                if (!std::filesystem::exists(device_->path, ec)) {
                    auto removed =
                        core::fail(fmt::format("Selected barcode scanner ('{}') has been removed. "
                                               "Waiting for new scanner to be detected...",
                                               path_text(device_->path)));
                    if (config_.recorder)
                        config_.recorder->scanner_lost(
                            {std::chrono::system_clock::now(), path_text(device_->path)});
                    device_.reset();
                    if (config_.health) config_.health->scanner_missing(removed.error());
                    co_return removed;
                }
                log_read_error(read.error);
                // A failing device fails again at once: pause as when it is idle.
                co_await core::sleep_for(kIdleSleep);
                break;
            }
        }
    }
}

void BarcodeScanner::log_read_error(int err) {
    auto held_back = read_error_log_.admit(config_.clock());
    if (!held_back) return;
    std::string suppressed =
        *held_back ? fmt::format(" ({} similar errors suppressed)", *held_back) : std::string();
    LOG_ERROR(kLogTarget, "Unexpected error when reading from barcode scanner: {}{}",
              describe_os_error(err), suppressed);
}

core::Task<core::Result<void>> BarcodeScanner::parse_event(const input_event& event,
                                                           std::string& key_buffer) {
    if (event.type != EV_KEY || event.value != 1) co_return core::Result<void>{};
    std::optional<char> ch = convert(event.code);
    if (!ch) co_return core::Result<void>{};
    // A lone Enter is kept as a character; the serial parsers trim it away.
    if (event.code != KEY_ENTER || key_buffer.empty()) {
        key_buffer.push_back(*ch);
        co_return core::Result<void>{};
    }
    co_return co_await dispatch(std::exchange(key_buffer, std::string()));
}

core::Task<core::Result<void>> BarcodeScanner::dispatch(std::string barcode) {
    LOG_DEBUG(kLogTarget, "Got barcode: {}", barcode);

    LOG_DEBUG(kLogTarget, "Trying to get battery serial number from the barcode");
    auto battery = models::Battery::try_from(barcode);
    if (battery) co_return co_await handle_battery(std::move(*battery));
    LOG_DEBUG(kLogTarget, "Failed to decode battery barcode ({})", battery.error());

    LOG_DEBUG(kLogTarget, "Trying to get PCB serial number from the barcode");
    auto pcb = models::Pcb::try_from(barcode);
    if (pcb) co_return co_await handle_pcb(std::move(*pcb));
    LOG_DEBUG(kLogTarget, "Failed to decode PCB barcode ({})", pcb.error());

    // A label's QR code holds its product serial: while History is open it finds the row.
    // The scanner types without shift; product serials are upper case.
    if (const std::string serial = models::text::to_upper(models::text::trim(barcode));
        serial.size() == kProductSerialLength && models::ProductId::from_str(serial) &&
        ui_context_ && station::offer_lookup(ui_context_, serial)) {
        LOG_INFO(kLogTarget, "Looking up product serial {} in History", serial);
        co_return core::Result<void>{};
    }

    LOG_WARN(kLogTarget, "Ignoring invalid barcode: {}", barcode);
    if (config_.recorder)
        config_.recorder->invalid_scanned({std::chrono::system_clock::now(), std::move(barcode)});
    co_return core::Result<void>{};
}

core::Task<core::Result<void>> BarcodeScanner::handle_battery(models::Battery battery) {
    LOG_INFO(kLogTarget, "Decoded battery serial number: {}", battery.display());
    if (config_.recorder) {
        config_.recorder->battery_scanned({std::chrono::system_clock::now(), battery.serial_number,
                                           battery.manufacture_year, battery.is_outdated()});
    }
    if (auto published = publish_battery(battery); !published) co_return published;

    // Every battery scan is reported, whether or not a product is selected. A clock before the
    // epoch ends the cycle; a report that does not get through is only logged.
    auto scan = companion_->battery_scan(std::move(battery));
    if (!scan) co_return std::unexpected(std::move(scan.error()));
    auto reported = co_await companion_->battery_scanned(std::move(*scan));
    if (!reported) {
        LOG_ERROR(kLogTarget, "Failed to send battery scan to zorbin-companion: {}",
                  reported.error());
    }
    co_return core::Result<void>{};
}

core::Task<core::Result<void>> BarcodeScanner::handle_pcb(models::Pcb pcb) {
    LOG_INFO(kLogTarget, "Decoded PCB serial number: {}", pcb.debug());
    models::BoardScanRecord record{.time = std::chrono::system_clock::now(), .board = pcb.ser};
    const auto started = std::chrono::steady_clock::now();
    auto orvit = co_await orvit_pcb_from_pcb_serial(pcb);
    if (config_.recorder) {
        record.mapping_duration = std::chrono::steady_clock::now() - started;
        if (orvit) {
            record.product_serial = orvit->product_sn;
        } else {
            record.error = orvit.error().one_line();
        }
        config_.recorder->board_scanned(record);
    }
    if (!orvit) {
        co_return std::unexpected(
            std::move(orvit.error()).context("Getting Orvit PCB from PCB serial number"));
    }
    co_return publish_pcb(std::move(*orvit));
}

core::Task<core::Result<models::OrvitPcb>> BarcodeScanner::orvit_pcb_from_pcb_serial(
    const models::Pcb& pcb) {
    auto product_sn = co_await companion_->serial_mapping(pcb);
    if (!product_sn) co_return std::unexpected(std::move(product_sn.error()));
    co_return models::OrvitPcb{std::move(*product_sn), pcb};
}

// The selection stays locked from the check through the repaint request, so the window
// cannot clear it between the two.
core::Result<void> BarcodeScanner::publish_battery(const models::Battery& battery) {
    std::lock_guard lock(product_selection_->mutex);
    if (!product_selection_->value) {
        LOG_INFO(kLogTarget, "No product selected. Ignoring battery scan.");
        return {};
    }
    if (battery_tx_.send(battery)) {
        return core::fail("Attempting to place battery on batteries TX channel",
                          core::Error(core::kSendOnClosedChannel));
    }
    request_repaint();
    return {};
}

core::Result<void> BarcodeScanner::publish_pcb(models::OrvitPcb pcb) {
    std::lock_guard lock(product_selection_->mutex);
    if (!product_selection_->value) {
        LOG_INFO(kLogTarget, "No product selected. Ignoring PCB scan.");
        return {};
    }
    LOG_INFO(kLogTarget, "Sending PCB up the stack");
    if (pcb_tx_.send(std::move(pcb))) {
        return core::fail("Sending newly scanned PCB to UI",
                          core::Error(core::kSendOnClosedChannel));
    }
    request_repaint();
    return {};
}

void BarcodeScanner::request_repaint() {
    station::request_repaint(ui_context_);
}

}  // namespace pellion::tasks::barcode_scanner

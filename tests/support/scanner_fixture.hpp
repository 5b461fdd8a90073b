#pragma once

// Pieces for driving the barcode scanner in tests: a scripted event source and a rig that
// wires a scanner to fresh channels, a fake clock and a small runtime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/input-event-codes.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "companion/companion.hpp"
#include "core/channels.hpp"
#include "models/station_types.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

#include "support/fake_companion.hpp"
#include "support/temp_dir.hpp"
#include "support/test_peers.hpp"

namespace pellion::testing {

namespace fs = std::filesystem;

inline input_event make_event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev{};
    ev.input_event_sec = 1'700'000'000;
    ev.input_event_usec = 42;
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

// One read of the scripted device; `before` runs just before the read returns.
struct Step {
    tasks::ReadResult read;
    std::function<void()> before;
};

inline Step event_step(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    return {{tasks::ReadStatus::Event, make_event(type, code, value)}, {}};
}
inline Step key_step(std::uint16_t code, std::int32_t value = 1) {
    return event_step(EV_KEY, code, value);
}
inline Step sync_step() {
    return {{tasks::ReadStatus::Sync, make_event(EV_SYN, SYN_DROPPED, 0)}, {}};
}
inline Step would_block_step() {
    return {{tasks::ReadStatus::WouldBlock}, {}};
}
inline Step error_step(int err, std::function<void()> before = {}) {
    tasks::ReadResult r{tasks::ReadStatus::Error};
    r.error = err;
    return {r, std::move(before)};
}

inline std::uint16_t code_for(char c) {
    static const std::map<char, std::uint16_t> codes = [] {
        std::map<char, std::uint16_t> m;
        const char* row1 = "1234567890";
        for (int i = 0; i < 10; ++i) m[row1[i]] = static_cast<std::uint16_t>(KEY_1 + i);
        const char* row2 = "qwertyuiop";
        for (int i = 0; i < 10; ++i) m[row2[i]] = static_cast<std::uint16_t>(KEY_Q + i);
        const char* row3 = "asdfghjkl";
        for (int i = 0; i < 9; ++i) m[row3[i]] = static_cast<std::uint16_t>(KEY_A + i);
        const char* row4 = "zxcvbnm";
        for (int i = 0; i < 7; ++i) m[row4[i]] = static_cast<std::uint16_t>(KEY_Z + i);
        return m;
    }();
    return codes.at(c);
}

// What a keyboard-like scanner sends for `text` (lower case letters and digits) and Enter:
// press, SYN_REPORT, release, SYN_REPORT for every key.
inline std::vector<Step> typed(const std::string& text, bool enter = true) {
    std::vector<Step> steps;
    auto key = [&](std::uint16_t code) {
        steps.push_back(key_step(code, 1));
        steps.push_back(event_step(EV_SYN, SYN_REPORT, 0));
        steps.push_back(key_step(code, 0));
        steps.push_back(event_step(EV_SYN, SYN_REPORT, 0));
    };
    for (char c : text) key(code_for(c));
    if (enter) key(KEY_ENTER);
    return steps;
}

inline std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A device that replays a script. When the script runs out the device is unplugged: its
// path disappears and reads fail with ENODEV.
class ScriptedSource : public tasks::EventSource {
  public:
    ScriptedSource(std::vector<Step> steps, fs::path path, std::shared_ptr<std::atomic<int>> open)
        : steps_(steps.begin(), steps.end()), path_(std::move(path)), open_(std::move(open)) {
        ++*open_;
    }
    ~ScriptedSource() override { --*open_; }

    tasks::ReadResult next_event() override {
        if (steps_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
            return error_step(ENODEV).read;
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (step.before) step.before();
        return step.read;
    }

  private:
    std::deque<Step> steps_;
    fs::path path_;
    std::shared_ptr<std::atomic<int>> open_;
};

// A device whose every read fails with `err` while its path stays, like a node whose device
// went bad. `on_read` runs on the scanning thread before each read returns, with the number of
// reads so far.
class FailingSource : public tasks::EventSource {
  public:
    explicit FailingSource(int err, std::function<void(int)> on_read = {})
        : err_(err), on_read_(std::move(on_read)) {}

    tasks::ReadResult next_event() override {
        ++reads_;
        if (on_read_) on_read_(reads_);
        return error_step(err_).read;
    }

  private:
    int err_;
    int reads_ = 0;
    std::function<void(int)> on_read_;
};

// A scanner wired to fresh channels and cells, with a scripted device in a temp dir. Built
// without a companion URL or config, it talks to its own `companion`.
class ScannerRig {
  public:
    static constexpr const char* kDeviceName = "usb-ADESSO_NuScan-event-kbd";

    ScannerRig() { wire(companion::Config{.base_url = companion.base_url()}, true); }

    explicit ScannerRig(std::string companion_url, bool with_device = true) {
        wire(companion::Config{.base_url = std::move(companion_url)}, with_device);
    }

    explicit ScannerRig(companion::Config companion_config, bool with_device = true) {
        wire(std::move(companion_config), with_device);
    }

    // Builds the scanner; every scan cycle opens a device replaying `script`.
    tasks::BarcodeScanner& scanner(std::vector<Step> script) {
        return scanner_with(
            [this, script](const fs::path& p) -> Result<std::unique_ptr<tasks::EventSource>> {
                opened_paths.push_back(p);
                return std::make_unique<ScriptedSource>(script, p, open_devices);
            });
    }

    // Builds the scanner with the given opener and the rig's fake clock, on the rig's
    // directory unless another is given.
    tasks::BarcodeScanner& scanner_with(tasks::DeviceOpener opener,
                                        std::optional<fs::path> device_dir = {}) {
        tasks::BarcodeScannerConfig config;
        config.device_dir = device_dir.value_or(dir.path());
        config.clock = [this] { return now; };
        config.open_device = std::move(opener);
        scanner_.emplace(ui, selection, *battery_tx_, *pcb_tx_, companion_, blocking, config);
        return *scanner_;
    }

    template <class T>
    T run(Task<T> task) {
        return boost::asio::co_spawn(workers, std::move(task), boost::asio::use_future).get();
    }

    // Runs one scan cycle on the worker pool and waits for its result.
    Result<void> scan() { return run(scanner_->scan()); }

    void select(models::ProductId id) {
        std::lock_guard lock(selection->mutex);
        selection->value = id;
    }

    template <class T>
    static std::vector<T> drain(BroadcastReceiver<T>& rx) {
        std::vector<T> out;
        for (;;) {
            auto r = rx.try_receive();
            if (auto* v = std::get_if<T>(&r)) {
                out.push_back(*v);
            } else if (!std::holds_alternative<Lagged>(r)) {
                return out;
            }
        }
    }

    // Declared first so that it outlives everything that may still talk to it.
    FakeCompanion companion;
    TempDir dir;
    fs::path device_path;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::shared_ptr<std::atomic<int>> open_devices = std::make_shared<std::atomic<int>>(0);
    std::vector<fs::path> opened_paths;
    std::shared_ptr<CountingGui> gui = std::make_shared<CountingGui>();
    UiContextContainer ui = std::make_shared<UiContextCell>();
    ProductSelection selection = std::make_shared<ProductSelectionCell>();
    std::optional<BroadcastReceiver<models::Battery>> battery_rx;
    std::optional<BroadcastReceiver<models::OrvitPcb>> pcb_rx;
    boost::asio::thread_pool blocking{1};
    boost::asio::thread_pool workers{2};

  private:
    void wire(companion::Config companion_config, bool with_device) {
        auto client = companion::CompanionClient::build(std::move(companion_config));
        if (!client) throw std::runtime_error(client.error().one_line());
        companion_ = *client;
        auto [btx, brx] = broadcast<models::Battery>(1);
        auto [ptx, prx] = broadcast<models::OrvitPcb>(1);
        battery_tx_.emplace(std::move(btx));
        pcb_tx_.emplace(std::move(ptx));
        battery_rx.emplace(std::move(brx));
        pcb_rx.emplace(std::move(prx));
        ui->context = gui;
        if (with_device) device_path = dir.touch(kDeviceName);
    }

    std::shared_ptr<companion::CompanionClient> companion_;
    std::optional<BroadcastSender<models::Battery>> battery_tx_;
    std::optional<BroadcastSender<models::OrvitPcb>> pcb_tx_;
    std::optional<tasks::BarcodeScanner> scanner_;

  public:
    ~ScannerRig() {
        workers.stop();
        blocking.stop();
        workers.join();
        blocking.join();
    }
};

}  // namespace pellion::testing

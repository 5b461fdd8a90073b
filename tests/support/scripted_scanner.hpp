#pragma once

// A barcode scanner without an input device: the reads a test scripts, the events a typed
// barcode makes, and a device node in a directory of the test's own.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <linux/input-event-codes.h>

#include "core/error.hpp"
#include "tasks/barcode_scanner/device.hpp"

#include "support/temp_dir.hpp"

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
    tasks::barcode_scanner::ReadResult read;
    std::function<void()> before;
};

inline Step event_step(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    return {{tasks::barcode_scanner::ReadStatus::Event, make_event(type, code, value)}, {}};
}
inline Step key_step(std::uint16_t code, std::int32_t value = 1) {
    return event_step(EV_KEY, code, value);
}
inline Step sync_step() {
    return {{tasks::barcode_scanner::ReadStatus::Sync, make_event(EV_SYN, SYN_DROPPED, 0)}, {}};
}
inline Step would_block_step() {
    return {{tasks::barcode_scanner::ReadStatus::WouldBlock}, {}};
}
inline Step error_step(int err, std::function<void()> before = {}) {
    tasks::barcode_scanner::ReadResult r{tasks::barcode_scanner::ReadStatus::Error};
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

// A device whose every read fails with `err` while its path stays, like a node whose device
// went bad. `on_read` runs on the scanning thread before each read returns, with the number of
// reads so far.
class FailingSource : public tasks::barcode_scanner::EventSource {
  public:
    explicit FailingSource(int err, std::function<void(int)> on_read = {})
        : err_(err), on_read_(std::move(on_read)) {}

    tasks::barcode_scanner::ReadResult next_event() override {
        ++reads_;
        if (on_read_) on_read_(reads_);
        return error_step(err_).read;
    }

  private:
    int err_;
    int reads_ = 0;
    std::function<void(int)> on_read_;
};

// The scanner's device node in `device_dir` and what opening it reads. Every open reads what
// the test types, and idles while nothing is waiting; after `replay`, every open reads a script
// of its own from the start instead, and when that runs out the device is unplugged.
class ScriptedScanner {
  public:
    static constexpr const char* kDeviceName = "usb-ADESSO_NuScan-event-kbd";

    explicit ScriptedScanner(fs::path device_dir, bool plugged = true)
        : dir_(std::move(device_dir)) {
        if (plugged) plug();
    }

    // Types `text`, followed by Enter unless `enter` is false.
    void type(const std::string& text, bool enter = true) {
        std::lock_guard lock(typed_->mutex);
        for (auto& step : typed(text, enter)) typed_->steps.push_back(step);
    }
    // After what was typed so far, the device node goes away and the next read fails.
    void unplug() {
        std::lock_guard lock(typed_->mutex);
        typed_->steps.push_back(error_step(ENODEV, [node = node()] {
            std::error_code ec;
            fs::remove(node, ec);
        }));
    }
    void plug() const { TempDir::touch_in(dir_, kDeviceName); }
    bool plugged() const { return fs::exists(node()); }

    void replay(std::vector<Step> script) {
        std::lock_guard lock(opens_->mutex);
        opens_->script = std::move(script);
    }

    const fs::path& device_dir() const { return dir_; }
    fs::path node() const { return dir_ / kDeviceName; }

    // How many opened devices are not released yet, how many were released, and the paths
    // opened so far. A copy keeps counting after the scanner task and its rig are gone.
    int open_devices() const { return opens_->open; }
    int released_devices() const { return opens_->released; }
    std::vector<fs::path> opened_paths() const {
        std::lock_guard lock(opens_->mutex);
        return opens_->paths;
    }

    tasks::barcode_scanner::DeviceOpener opener() const {
        return [opens = opens_, typed = typed_](const fs::path& path)
                   -> core::Result<std::unique_ptr<tasks::barcode_scanner::EventSource>> {
            std::lock_guard lock(opens->mutex);
            opens->paths.push_back(path);
            if (!opens->script) return std::make_unique<Source>(typed, opens, fs::path{});
            auto replayed = std::make_shared<Steps>();
            replayed->steps.assign(opens->script->begin(), opens->script->end());
            return std::make_unique<Source>(std::move(replayed), opens, path);
        };
    }

  private:
    struct Steps {
        std::mutex mutex;
        std::deque<Step> steps;
    };
    struct Opens {
        mutable std::mutex mutex;
        std::optional<std::vector<Step>> script;
        std::vector<fs::path> paths;
        std::atomic<int> open{0};
        std::atomic<int> released{0};
    };
    // Reads `steps`; when they run out, idles, or unplugs the device at `node` when one is
    // given.
    struct Source : tasks::barcode_scanner::EventSource {
        Source(std::shared_ptr<Steps> s, std::shared_ptr<Opens> o, fs::path n)
            : steps(std::move(s)), opens(std::move(o)), node(std::move(n)) {
            ++opens->open;
        }
        ~Source() override {
            --opens->open;
            ++opens->released;
        }

        tasks::barcode_scanner::ReadResult next_event() override {
            Step step;
            {
                std::lock_guard lock(steps->mutex);
                if (steps->steps.empty()) {
                    if (node.empty()) return would_block_step().read;
                    std::error_code ec;
                    fs::remove(node, ec);
                    return error_step(ENODEV).read;
                }
                step = std::move(steps->steps.front());
                steps->steps.pop_front();
            }
            if (step.before) step.before();
            return step.read;
        }

        std::shared_ptr<Steps> steps;
        std::shared_ptr<Opens> opens;
        fs::path node;
    };

    fs::path dir_;
    std::shared_ptr<Steps> typed_ = std::make_shared<Steps>();
    std::shared_ptr<Opens> opens_ = std::make_shared<Opens>();
};

}  // namespace pellion::testing

#pragma once

// The whole station without a window: the real background runtime and the real home tab drawn
// in headless ImGui frames, clicked by widget name, with a scanner the test types into.

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "background_thread_testing.hpp"
#include "tabs/tab_context.hpp"

#include "support/headless_imgui.hpp"
#include "support/scanner_fixture.hpp"

namespace pellion::testing {

// A scanner that stays plugged in until told otherwise: reads would block until the test types
// something. Every open of the device reads the same queue.
class LiveScanner {
  public:
    explicit LiveScanner(fs::path device_dir) : dir_(std::move(device_dir)) { plug(); }

    // Types `text`, followed by Enter unless `enter` is false.
    void type(const std::string& text, bool enter = true) {
        std::lock_guard lock(queue_->mutex);
        for (auto& step : typed(text, enter)) queue_->steps.push_back(step);
    }
    // After what was typed so far, the device node goes away and the next read fails.
    void unplug() {
        std::lock_guard lock(queue_->mutex);
        queue_->steps.push_back(error_step(ENODEV, [node = dir_ / ScannerRig::kDeviceName] {
            std::error_code ec;
            fs::remove(node, ec);
        }));
    }
    void plug() const { TempDir::touch_in(dir_, ScannerRig::kDeviceName); }
    const fs::path& device_dir() const { return dir_; }
    bool plugged() const { return fs::exists(dir_ / ScannerRig::kDeviceName); }

    tasks::DeviceOpener opener() {
        return [queue = queue_](const fs::path&) -> Result<std::unique_ptr<tasks::EventSource>> {
            return std::make_unique<Source>(queue);
        };
    }

  private:
    struct Queue {
        std::mutex mutex;
        std::deque<Step> steps;
    };
    struct Source : tasks::EventSource {
        explicit Source(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
        tasks::ReadResult next_event() override {
            Step step;
            {
                std::lock_guard lock(queue->mutex);
                if (queue->steps.empty()) return would_block_step().read;
                step = std::move(queue->steps.front());
                queue->steps.pop_front();
            }
            if (step.before) step.before();
            return step.read;
        }
        std::shared_ptr<Queue> queue;
    };
    fs::path dir_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// The runtime's settings for loopback peers: the companion service and the print server on
// this machine, the scanner given, and the label file in `label_dir`.
inline BackgroundConfig loopback_config(const std::string& companion_url, int print_server_port,
                                        LiveScanner& scanner, const fs::path& label_dir) {
    BackgroundConfig config;
    config.companion.base_url = companion_url;
    config.printer_base_url =
        "http://127.0.0.1:" + std::to_string(print_server_port) + "/printers/";
    auto overrides = std::make_shared<BackgroundOverrides>();
    overrides->scanner.device_dir = scanner.device_dir();
    overrides->scanner.open_device = scanner.opener();
    overrides->printer.temp_dir = [label_dir] { return label_dir; };
    config.overrides = std::move(overrides);
    return config;
}

// Every picture is one placeholder texture.
struct NoImages : tabs::ImageSource {
    ImTextureID texture(std::string_view) override { return reinterpret_cast<ImTextureID>(1); }
};

class HeadlessStation {
  public:
    using Clock = std::chrono::steady_clock;

    explicit HeadlessStation(BackgroundConfig config) {
        auto handle = spawn_background_runtime(std::move(config));
        if (!handle) throw std::runtime_error(handle.error().full());
        tab_.emplace(std::move(*handle), Clock::now());
        tab_->observe_items([this](std::string_view name, ImVec2 min, ImVec2 max) {
            items_[std::string(name)] = {min, max};
        });

        create_headless_imgui();
        frame();
    }
    ~HeadlessStation() {
        if (tab_) (void)tab_->handle().stop();
        tab_.reset();
        ImGui::DestroyContext();
    }
    HeadlessStation(const HeadlessStation&) = delete;
    HeadlessStation& operator=(const HeadlessStation&) = delete;

    // Stops the background thread, as closing the window does.
    Result<void> stop() { return tab_->handle().stop(); }

    // One frame of the tab, filling the whole display, as the window draws it. Keeps the text
    // and the colours it drew.
    void frame(Clock::time_point now = Clock::now()) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::LogToBuffer();
        tab_->ui(tabs::Tab::Home, images_, tabs::TextStyles{}, now);
        // End() finishes the log and empties its buffer.
        text_ = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::End();
        ImGui::Render();
        colours_.clear();
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i)
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) colours_.push_back(v.col);
    }

    // Hover, press and release on the named widget, one frame each.
    bool click(const std::string& name) {
        if (!items_.contains(name)) return false;
        auto [min, max] = items_[name];
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        return true;
    }

    // Draws frames until `pred` holds, as the window does on repaint requests.
    bool frames_until(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            frame();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }
    // Draws frames for `span`.
    void frames_for(std::chrono::milliseconds span) {
        frames_until([] { return false; }, span);
    }

    // What the last frame showed: its text, one line per row, and whether it drew `colour`.
    const std::string& shown_text() const { return text_; }
    bool painted(ImU32 colour) const {
        return std::find(colours_.begin(), colours_.end(), colour) != colours_.end();
    }

    tabs::Home& home() { return tab_->home(); }
    BackgroundThreadHandle& handle() { return tab_->handle(); }

  private:
    std::optional<tabs::TabContext> tab_;
    NoImages images_;
    std::map<std::string, std::pair<ImVec2, ImVec2>> items_;
    std::string text_;
    std::vector<ImU32> colours_;
};

}  // namespace pellion::testing

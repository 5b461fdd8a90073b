// The whole station without a window: the real background runtime and the real home tab in
// headless ImGui frames driven by clicks, against a loopback companion service, a private
// print server and a scripted scanner.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <imgui.h>

#include "background_thread.hpp"
#include "support/log_capture.hpp"
#include "support/private_cupsd.hpp"
#include "support/scanner_fixture.hpp"
#include "tabs/tab_context.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

// The companion service: a mapping table, and a status to answer assembly reports with.
class Companion {
  public:
    Companion() {
        server_.Get(R"(/serial_mapping/(.*))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mutex_);
                        requests_.push_back(req.method + " " + req.path + " " + req.body);
                        auto it = mapping_.find(req.matches[1]);
                        if (it == mapping_.end()) {
                            res.status = 404;
                            return;
                        }
                        res.set_content(it->second, "text/plain");
                    });
        for (const char* path : {"/battery_scanned", "/assembly_report"}) {
            server_.Post(path, [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                requests_.push_back(req.method + " " + req.path + " " + req.body);
                if (req.path == "/assembly_report") res.status = report_status_;
            });
        }
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Companion() {
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void map(std::string pcb, std::string product) {
        std::lock_guard lock(mutex_);
        mapping_[std::move(pcb)] = std::move(product);
    }
    void report_status(int status) {
        std::lock_guard lock(mutex_);
        report_status_ = status;
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (auto& r : requests())
            if (r.starts_with("POST /assembly_report ")) out.push_back(r.substr(22));
        return out;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> mapping_;
    int report_status_ = 200;
    std::vector<std::string> requests_;
};

// A scanner that stays plugged in: reads would block until the test types something.
class LiveScanner {
  public:
    void type(const std::string& text) {
        std::lock_guard lock(queue_->mutex);
        for (auto& step : support::typed(text)) queue_->steps.push_back(step);
    }
    tasks::DeviceOpener opener() {
        return [queue = queue_](const fs::path&) -> Result<std::unique_ptr<tasks::EventSource>> {
            return std::make_unique<Source>(queue);
        };
    }

  private:
    struct Queue {
        std::mutex mutex;
        std::deque<support::Step> steps;
    };
    struct Source : tasks::EventSource {
        explicit Source(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
        tasks::ReadResult next_event() override {
            std::lock_guard lock(queue->mutex);
            if (queue->steps.empty()) return support::would_block_step().read;
            auto step = queue->steps.front();
            queue->steps.pop_front();
            return step.read;
        }
        std::shared_ptr<Queue> queue;
    };
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

struct NoImages : tabs::ImageSource {
    ImTextureID texture(std::string_view) override { return reinterpret_cast<ImTextureID>(1); }
};

class Station : public ::testing::Test {
  protected:
    Station() {
        devices.touch("usb-ADESSO_NuScan-event-kbd");
        BackgroundConfig config;
        config.companion.base_url = companion.base_url();
        config.printer_base_url = "http://127.0.0.1:" + std::to_string(cupsd.port()) + "/printers/";
        config.scanner.device_dir = devices.path();
        config.scanner.open_device = scanner.opener();
        config.printer.temp_dir = [dir = labels.path()] { return dir; };
        auto handle = spawn_background_runtime(std::move(config));
        EXPECT_TRUE(handle) << handle.error().full();
        tab.emplace(std::move(*handle), std::chrono::steady_clock::now());
        tab->observe_items([this](std::string_view name, ImVec2 min, ImVec2 max) {
            items[std::string(name)] = {min, max};
        });

        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(900, 500);
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        frame();
    }
    ~Station() override {
        EXPECT_TRUE(tab->handle().stop());
        tab.reset();
        ImGui::DestroyContext();
    }

    void frame(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
        tab->ui(tabs::Tab::Home, images, tabs::TextStyles{}, now);
        ImGui::End();
        ImGui::Render();
    }

    // Hover, press and release on the named widget, one frame each.
    void click(const std::string& name) {
        ASSERT_TRUE(items.contains(name)) << name;
        auto [min, max] = items[name];
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
    }

    // Draws frames until `pred` holds, as the window would on repaint requests.
    template <class Pred>
    bool frames_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    tabs::Home& home() { return tab->home(); }

    support::LogCapture logs;
    support::TempDir devices;
    support::TempDir labels;
    Companion companion;
    support::PrivateCupsd cupsd;
    LiveScanner scanner;
    NoImages images;
    std::map<std::string, std::pair<ImVec2, ImVec2>> items;
    std::optional<tabs::TabContext> tab;
};

}  // namespace

TEST_F(Station, RingAssemblyIsReportedPrintedShownAndReprinted) {
    companion.map("12A34B56789", "R07ABCDEFGHIJ");
    click("family:Ring");
    click("size:7");
    ASSERT_EQ(tab->handle().get_product_selection(), models::ProductId::ring(7));

    scanner.type("12a34b56789");
    ASSERT_TRUE(frames_until([&] { return home().pcb.has_value(); }));
    EXPECT_EQ(home().pcb->product_sn, "R07ABCDEFGHIJ");
    scanner.type("jb12c34567");  // made in 2024
    ASSERT_TRUE(frames_until([&] { return home().current_assembly.has_value(); }));
    EXPECT_EQ(home().current_assembly->pcb.product_sn, "R07ABCDEFGHIJ");

    auto reports = companion.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(
        reports[0].starts_with(R"({"serial":"R07ABCDEFGHIJ","battery":"JB12C34567","timestamp":)"))
        << reports[0];
    auto requests = companion.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], "GET /serial_mapping/12A34B56789 ");
    EXPECT_TRUE(requests[1].starts_with(
        R"(POST /battery_scanned {"serial_number":"JB12C34567","scan_time":)"));

    ASSERT_TRUE(frames_until([&] { return cupsd.spooled_job_ids().size() == 2; }, 10000ms));
    for (int id : cupsd.spooled_job_ids())
        EXPECT_TRUE(cupsd.read_spooled_document(id).starts_with("%PDF-1.3"));

    // Green for three seconds, then into the previous-assembly block, where Reprint prints once.
    ASSERT_TRUE(frames_until([&] { return home().previous_assembly.has_value(); }, 6000ms));
    frame();
    click("reprint:previous");
    ASSERT_TRUE(frames_until([&] { return cupsd.spooled_job_ids().size() == 3; }, 10000ms));
    EXPECT_EQ(logs->count_containing("|BarcodePrinter errored out"), 0u);
    EXPECT_EQ(logs->count_containing("|BatteryBinder errored out"), 0u);
}

TEST_F(Station, WrongProductTurnsRedPrintsNothingAndRefusedReportPrintsNothing) {
    companion.map("12A34B56789", "R08ABCDEFGHIJ");
    companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
    click("family:Ring");
    click("size:7");
    scanner.type("12a34b56789");
    scanner.type("jb12c34567");
    ASSERT_TRUE(frames_until([&] { return home().wrong_product; }));
    EXPECT_TRUE(companion.reports().empty());

    // A K model pairs without a battery; the companion refuses the report this time.
    companion.report_status(500);
    click("family:K");
    click("model:2");
    scanner.type("98z76y54321");
    ASSERT_TRUE(frames_until([&] {
        return logs->count_containing(
                   "|BatteryBinder errored out: Attempting to submit battery "
                   "assignment to zorbin-companion") == 1;
    }));
    auto reports = companion.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with(R"({"serial":"K03ABCDEFGHIJ","battery":null,"timestamp":)"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(cupsd.spooled_job_ids().empty());
    EXPECT_FALSE(home().current_assembly.has_value());
}

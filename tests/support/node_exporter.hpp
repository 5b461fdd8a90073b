#pragma once

// A real Prometheus node exporter on a free loopback port, with only its textfile collector,
// reading the `*.prom` files of a folder of the test's; and reading samples out of the text
// format it serves.

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/ports.hpp"
#include "support/process.hpp"

namespace pellion::testing {

inline constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

class NodeExporter {
  public:
    // Starts the exporter on `textfile_dir`; its own output goes to files in `output_dir`.
    NodeExporter(const std::filesystem::path& textfile_dir,
                 const std::filesystem::path& output_dir) {
        for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
            reserved_ = std::make_unique<ReservedPort>();
            port_ = reserved_->number();
            auto process = std::make_unique<ChildProcess>(
                kNodeExporter, std::map<std::string, std::optional<std::string>>{}, output_dir,
                std::vector<std::string>{
                    "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + textfile_dir.string()});
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                if (process->wait_for_exit(std::chrono::milliseconds(0))) break;
                if (get("/metrics")) {
                    process_ = std::move(process);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!process_) throw std::runtime_error("the node exporter did not start");
    }

    // The body of GET `path`, if the exporter answered 200.
    std::optional<std::string> get(const std::string& path) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(std::chrono::seconds(2));
        client.set_read_timeout(std::chrono::seconds(5));
        auto response = client.Get(path);
        if (!response || response->status != 200) return std::nullopt;
        return response->body;
    }

    // One scrape of /metrics; throws when the exporter does not answer.
    std::string scrape() const {
        auto body = get("/metrics");
        if (!body) throw std::runtime_error("the node exporter did not answer");
        return *body;
    }

    int port() const { return port_; }

  private:
    std::unique_ptr<ReservedPort> reserved_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The value of the sample whose name and labels are exactly `series` (such as
// `pellion_scans_total{kind="board"}`, labels in name order), if the text has it.
inline std::optional<double> sample(std::string_view text, std::string_view series) {
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= series.size() || line.compare(0, series.size(), series) != 0 ||
            line[series.size()] != ' ')
            continue;
        const std::string value = line.substr(series.size() + 1);
        if (value == "+Inf") return std::numeric_limits<double>::infinity();
        try {
            std::size_t used = 0;
            const double parsed = std::stod(value, &used);
            // A timestamp after the value would leave text behind.
            if (used != value.size()) return std::nullopt;
            return parsed;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace pellion::testing

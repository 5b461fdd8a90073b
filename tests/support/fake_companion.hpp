#pragma once

// The companion service on a loopback port: answers board-serial mappings from a table (or one
// answer for every board), takes battery scans, answers assembly reports with a chosen status
// and keeps every request.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"

namespace pellion::testing {

struct CompanionRequest {
    std::string method;
    std::string path;
    std::string body;
};

class FakeCompanion {
  public:
    // Given a board serial, the status and body of the mapping answer.
    using MappingRule = std::function<std::pair<int, std::string>(const std::string& pcb)>;

    // Serves on `port`, or on a free port when it is 0.
    explicit FakeCompanion(int port = 0) {
        server_.routes().Get(R"(/serial_mapping/(.*))",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 record(req);
                                 auto [status, body] = mapping_for(req.matches[1]);
                                 res.status = status;
                                 res.set_content(body, "text/plain");
                             });
        server_.routes().Post("/battery_scanned", [this](const httplib::Request& req,
                                                         httplib::Response&) { record(req); });
        server_.routes().Post("/assembly_report",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                  if (on_report) on_report();
                                  record(req);
                                  res.status = status.load();
                              });
        server_.start(port);
    }
    FakeCompanion(const FakeCompanion&) = delete;
    FakeCompanion& operator=(const FakeCompanion&) = delete;

    std::string base_url() const { return server_.base_url(); }
    int port() const { return server_.port(); }

    // The answer for boards without an entry of their own.
    void answer_mapping(int status, std::string body) {
        std::lock_guard lock(mutex_);
        rule_ = [answer = std::make_pair(status, std::move(body))](const std::string&) {
            return answer;
        };
    }
    void answer_mapping(MappingRule rule) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
    }
    // One board's answer: 200 with `product`.
    void map(std::string pcb, std::string product) {
        std::lock_guard lock(mutex_);
        table_[std::move(pcb)] = std::move(product);
    }

    std::vector<CompanionRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The bodies of the assembly reports, parsed; a body that is not JSON parses as discarded.
    std::vector<nlohmann::json> reports() {
        std::vector<nlohmann::json> out;
        for (const auto& r : requests())
            if (r.path == "/assembly_report")
                out.push_back(nlohmann::json::parse(r.body, nullptr, false));
        return out;
    }
    // Hands over what was recorded so far and starts afresh, for long runs.
    std::vector<CompanionRequest> take_requests() {
        std::lock_guard lock(mutex_);
        return std::exchange(requests_, {});
    }

    // The status of every assembly report answer.
    std::atomic<int> status{200};
    // Runs on the server's thread before a report is answered; set it before the first report.
    std::function<void()> on_report;

  private:
    std::pair<int, std::string> mapping_for(const std::string& pcb) {
        std::lock_guard lock(mutex_);
        if (auto it = table_.find(pcb); it != table_.end()) return {200, it->second};
        return rule_(pcb);
    }
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.method, req.path, req.body});
    }

    std::mutex mutex_;
    std::map<std::string, std::string> table_;
    MappingRule rule_ = [](const std::string&) {
        return std::make_pair(200, std::string("R07ABCDEFGHIJ"));
    };
    std::vector<CompanionRequest> requests_;
    // Last, so that it stops serving before the state its handlers use goes away.
    LoopbackServer server_;
};

}  // namespace pellion::testing

#pragma once

// The plant record's test rig: a private PostgreSQL set up by pellion-setup-plant-db, a station
// journal with events, and a shipper running on a runtime of its own, with its status and its
// acknowledgements (written to the journal as its thread would) watched by the test.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "plant/shipper.hpp"
#include "support/event_journal.hpp"
#include "support/private_postgres.hpp"

namespace pellion::testing {

inline std::string setup_script() {
    return std::string(PELLION_SOURCE_DIR) + "/deploy/pellion-setup-plant-db";
}

// Every event of a journal file as "journal_id seq kind at_ms body", in seq order.
inline std::vector<std::string> journal_rows(const std::filesystem::path& file) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT journal_id FROM journal_info), seq, kind, at, body FROM "
                       "events ORDER BY seq",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < 5; ++i) {
            if (i) row += ' ';
            row += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A shipper on an io_context thread of its own, stopped and joined at the end.
class RunningShipper {
  public:
    RunningShipper(plant::ShipperConfig config, plant::EventsShipped shipped)
        : shipper_(
              io_.get_executor(), pool_, std::move(config),
              [this, shipped = std::move(shipped)](const std::string& id, std::int64_t upto) {
                  ++acknowledgements_;
                  if (shipped) shipped(id, upto);
              },
              [this](const plant::PlantStatus& s) {
                  std::lock_guard lock(mutex_);
                  status_ = s;
              }) {
        asio::co_spawn(io_, shipper_.run(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RunningShipper() { stop(); }

    // As a kill leaves it: the runtime stops wherever the shipper was. As in the station, the
    // pool is joined before the shipper goes: a read it was running ends first, so the
    // shipper's journal connections are never closed under it.
    void stop() {
        if (!thread_.joinable()) return;
        io_.stop();
        thread_.join();
        pool_.join();
    }
    plant::PlantStatus status() {
        std::lock_guard lock(mutex_);
        return status_;
    }
    int acknowledgements() const { return acknowledgements_; }

  private:
    asio::io_context io_;
    asio::thread_pool pool_{1};
    plant::Shipper shipper_;
    std::mutex mutex_;
    plant::PlantStatus status_;
    std::atomic<int> acknowledgements_{0};
    std::thread thread_;
};

// Quick retries for tests; the bounds stay as the station has them but shorter.
inline plant::ShipperConfig quick_config(std::string station, std::string conninfo,
                                         std::filesystem::path state_dir) {
    plant::ShipperConfig c;
    c.station = std::move(station);
    c.conninfo = std::move(conninfo);
    c.state_dir = std::move(state_dir);
    c.first_retry = std::chrono::milliseconds(20);
    c.max_retry = std::chrono::milliseconds(200);
    c.refused_retry = std::chrono::milliseconds(300);
    c.poll = std::chrono::milliseconds(30);
    c.connect_limit = std::chrono::seconds(2);
    c.exchange_limit = std::chrono::seconds(3);
    c.statement_timeout = std::chrono::seconds(2);
    c.tcp_user_timeout = std::chrono::seconds(2);
    return c;
}

}  // namespace pellion::testing

#pragma once

// Ships the station's events to the plant's PostgreSQL, each exactly once: the events not yet
// acknowledged, oldest first, in batches of one transaction each, with an insert that adds
// nothing for a key already there. An event counts as shipped only after its batch's commit
// came back; after every (re)connect the server is first asked how far each journal got.
// Runs on the runtime, never holding the station's threads; the journal is only read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "core/error.hpp"
#include "core/log_rate_limit.hpp"
#include "core/runtime.hpp"
#include "plant/journal_source.hpp"
#include "plant/pg_connection.hpp"
#include "plant/plant_status.hpp"

namespace pellion::plant {

struct ShipperConfig {
    std::string station;
    // A libpq connection string or "service=NAME".
    std::string conninfo;
    // The folder of journal.sqlite3 and of the damaged journals set aside beside it.
    std::filesystem::path state_dir;
    std::size_t batch_events = 1000;
    std::size_t batch_bytes = 1 << 20;
    std::chrono::steady_clock::duration first_retry = std::chrono::seconds(1);
    std::chrono::steady_clock::duration max_retry = std::chrono::seconds(60);
    std::chrono::steady_clock::duration refused_retry = std::chrono::minutes(5);
    // How often the journal is looked at for new events while everything is shipped.
    std::chrono::steady_clock::duration poll = std::chrono::seconds(1);
    // Bounds of each exchange, on the shipper's side and (statement_timeout, tcp_user_timeout,
    // keepalives) on the server's and the kernel's.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
    std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(30);
    std::chrono::milliseconds statement_timeout = std::chrono::seconds(20);
    std::chrono::milliseconds tcp_user_timeout = std::chrono::seconds(20);
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
        return std::chrono::system_clock::now();
    };
};

// Tells the journal that every event of `journal_id` with seq <= `upto` is in the plant's
// database. Returns at once; the journal's own thread writes it.
using EventsShipped = std::function<void(const std::string& journal_id, std::int64_t upto)>;
// Called on the shipper's executor whenever its status changes.
using StatusSink = std::function<void(const PlantStatus&)>;

// The connection keywords the shipper connects with: the setting first, expanded by libpq,
// then the bounds, which override it.
ConnectParams shipper_connect_params(const ShipperConfig& config);

// The statements, for the benchmarks' bare comparison.
extern const char* const kInsertEvents;
extern const char* const kServerUpto;
// A Postgres array literal of texts / of integers.
std::string text_array(const std::vector<const std::string*>& values);
std::string int_array(const std::vector<std::int64_t>& values);

class Shipper {
  public:
    Shipper(asio::any_io_executor executor, asio::thread_pool& blocking, ShipperConfig config,
            EventsShipped events_shipped, StatusSink status_sink = {});
    ~Shipper();

    // Ships until cancelled (the runtime stops).
    core::Task<void> run();
    // One pass: reconnects when needed, then ships every journal's waiting events.
    core::Task<DbResult<void>> pass();

    const PlantStatus& status() const { return status_; }

  private:
    struct Source {
        std::unique_ptr<JournalSource> file;
        std::int64_t upto = 0;
        bool asked_server = false;
        bool finished = false;  // a set-aside file with everything shipped
        bool unreadable_logged = false;
    };

    core::Task<void> refresh_sources();
    core::Task<DbResult<void>> ship_source(Source& source);
    core::Task<void> count_backlog();
    void acknowledge(Source& source, std::int64_t upto);
    void note_error(const DbError& error);
    void publish();
    std::chrono::steady_clock::duration jittered(std::chrono::steady_clock::duration d);

    asio::any_io_executor executor_;
    asio::thread_pool& blocking_;
    ShipperConfig config_;
    EventsShipped events_shipped_;
    StatusSink status_sink_;
    PgConnection db_;
    // By path: the current journal under its name, the set-aside ones under theirs.
    std::map<std::filesystem::path, Source> sources_;
    PlantStatus status_;
    PlantStatus published_;
    PlantShown published_shown_ = PlantShown::Unknown;
    std::map<DbErrorKind, core::log::RateLimit> error_limits_;
    std::minstd_rand random_;
};

}  // namespace pellion::plant

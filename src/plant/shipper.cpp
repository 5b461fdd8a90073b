#include "plant/shipper.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "models/journal_files.hpp"

namespace pellion::plant {

namespace {

constexpr const char* kLogTarget = "pellion::plant";
constexpr auto kErrorLogInterval = std::chrono::minutes(10);
constexpr auto kBacklogCountInterval = std::chrono::seconds(1);

std::string ms_text(std::chrono::milliseconds ms) {
    return std::to_string(ms.count());
}

}  // namespace

const char* const kInsertEvents =
    "INSERT INTO pellion.events (station, journal_id, seq, at, kind, body) "
    "SELECT $1, $2::uuid, e.seq, timestamptz 'epoch' + e.at * interval '1 millisecond', "
    "e.kind, e.body::jsonb "
    "FROM unnest($3::bigint[], $4::bigint[], $5::text[], $6::text[]) AS e(seq, at, kind, body) "
    "ON CONFLICT (station, journal_id, seq) DO NOTHING";

const char* const kServerUpto =
    "SELECT coalesce(max(seq), 0) FROM pellion.events WHERE station = $1 AND journal_id = "
    "$2::uuid";

std::string text_array(const std::vector<const std::string*>& values) {
    std::size_t size = 2;
    for (const auto* v : values) size += v->size() + 3;
    std::string out;
    out.reserve(size + size / 8);
    out += '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (char c : *values[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

std::string int_array(const std::vector<std::int64_t>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
    out += '}';
    return out;
}

ConnectParams shipper_connect_params(const ShipperConfig& c) {
    const auto connect_s = std::max<std::int64_t>(
        2, std::chrono::duration_cast<std::chrono::seconds>(c.connect_limit).count());
    return {
        {"dbname", c.conninfo},
        {"application_name", "pellion " + c.station},
        {"connect_timeout", std::to_string(connect_s)},
        {"tcp_user_timeout", ms_text(c.tcp_user_timeout)},
        {"keepalives", "1"},
        {"keepalives_idle", "10"},
        {"keepalives_interval", "5"},
        {"keepalives_count", "3"},
    };
}

Shipper::Shipper(asio::any_io_executor executor, asio::thread_pool& blocking, ShipperConfig config,
                 EventsShipped events_shipped, StatusSink status_sink)
    : executor_(std::move(executor)),
      blocking_(blocking),
      config_(std::move(config)),
      events_shipped_(std::move(events_shipped)),
      status_sink_(std::move(status_sink)),
      db_(executor_),
      random_(std::random_device{}()) {}

Shipper::~Shipper() = default;

std::chrono::steady_clock::duration Shipper::jittered(std::chrono::steady_clock::duration d) {
    // Between three quarters and the whole delay: stations that lost the server together
    // do not come back together.
    std::uniform_int_distribution<std::int64_t> spread(d.count() * 3 / 4, d.count());
    return std::chrono::steady_clock::duration(spread(random_));
}

void Shipper::publish() {
    // The entry turns amber when the backlog grows old, whether or not anything else changed.
    const PlantShown shown = shown_state(status_, config_.wall_clock());
    if (status_ == published_ && shown == published_shown_) return;
    published_ = status_;
    published_shown_ = shown;
    if (status_sink_) status_sink_(status_);
}

void Shipper::note_error(const DbError& error) {
    ++status_.errors[error.kind];
    status_.last_kind = error.kind;
    status_.last_error = error.sqlstate.empty()
                             ? error.message
                             : error.message + " (SQLSTATE " + error.sqlstate + ")";
    status_.last_error_time = config_.wall_clock();
    const auto was = status_.link;
    status_.link = error.refused() ? PlantStatus::Link::Refused : PlantStatus::Link::Unreachable;
    auto [limit, _] = error_limits_.try_emplace(error.kind, kErrorLogInterval);
    auto admitted = limit->second.admit(std::chrono::steady_clock::now());
    if (admitted || was != status_.link) {
        const std::uint64_t held = admitted.value_or(0);
        const std::string more = held ? fmt::format(" ({} more since)", held) : "";
        if (error.refused()) {
            LOG_ERROR(kLogTarget, "Plant record refused ({}): {}{}; events stay queued",
                      kind_reason(error.kind), status_.last_error, more);
        } else {
            LOG_WARN(kLogTarget, "Plant record unreachable ({}): {}{}", kind_reason(error.kind),
                     status_.last_error, more);
        }
    }
}

void Shipper::acknowledge(Source& source, std::int64_t upto) {
    if (upto <= source.upto) return;
    source.upto = upto;
    if (events_shipped_) events_shipped_(source.file->journal_id(), upto);
}

core::Task<void> Shipper::refresh_sources() {
    // Opening and reading SQLite files is disk work: the blocking pool does it.
    auto job = [this] {
        const auto current = config_.state_dir / models::kJournalFileName;
        auto it = sources_.find(current);
        if (it != sources_.end() && !it->second.file->still_at_path()) {
            // Set aside (or replaced) under the shipper: found again under its new name.
            sources_.erase(it);
            it = sources_.end();
        }
        if (it == sources_.end()) {
            if (auto opened = JournalSource::open(current)) {
                it = sources_.emplace(current, Source{std::move(*opened)}).first;
            }
        }
        for (const auto& path : set_aside_journals(config_.state_dir)) {
            if (sources_.contains(path)) continue;
            auto opened = JournalSource::open(path);
            if (!opened) {
                // Unreadable as a whole: nothing of it can be shipped. Said once.
                LOG_WARN(kLogTarget, "Plant record: set-aside journal not shipped: {}",
                         opened.error());
                Source gone;
                gone.finished = true;
                sources_.emplace(path, std::move(gone));
                continue;
            }
            Source s{std::move(*opened)};
            // Its own record of what was shipped of it.
            if (auto own = s.file->shipped()) {
                if (auto f = own->find(s.file->journal_id()); f != own->end()) s.upto = f->second;
            }
            sources_.emplace(path, std::move(s));
        }
        // What the journal's thread recorded as shipped, for every journal id.
        if (it != sources_.end()) {
            if (auto acknowledged = it->second.file->shipped()) {
                for (auto& [path, s] : sources_) {
                    // Once the server was asked, it and this shipper's own commits decide.
                    if (!s.file || s.asked_server) continue;
                    auto f = acknowledged->find(s.file->journal_id());
                    if (f != acknowledged->end()) s.upto = std::max(s.upto, f->second);
                }
            }
        }
    };
    co_await core::run_blocking(blocking_, std::move(job));
}

core::Task<void> Shipper::count_backlog() {
    auto job = [this] {
        Backlog total;
        for (auto& [path, s] : sources_) {
            if (!s.file || s.finished) continue;
            auto b = s.file->backlog_after(s.upto);
            if (!b) continue;
            total.count += b->count;
            if (b->oldest_at && (!total.oldest_at || *b->oldest_at < *total.oldest_at)) {
                total.oldest_at = b->oldest_at;
            }
        }
        return total;
    };
    const Backlog total = co_await core::run_blocking(blocking_, std::move(job));
    status_.waiting = total.count;
    status_.oldest_waiting.reset();
    if (total.oldest_at) {
        status_.oldest_waiting =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(*total.oldest_at));
    }
}

core::Task<DbResult<void>> Shipper::ship_source(Source& source) {
    const std::string& id = source.file->journal_id();
    if (!source.asked_server) {
        DbParams params{config_.station, id};
        std::string sql = kServerUpto;
        auto asked = co_await db_.exec(std::move(sql), std::move(params), config_.exchange_limit);
        if (!asked) co_return std::unexpected(std::move(asked.error()));
        const auto& cell = asked->rows.at(0).at(0);
        const std::int64_t server_upto = cell ? std::stoll(*cell) : 0;
        // The server may be ahead (a commit whose answer was lost, a station killed before the
        // journal wrote the acknowledgement): those are not sent again. Behind (a server
        // restored from a backup): what it lacks is sent again, which adds nothing it has.
        if (server_upto < source.upto) {
            LOG_WARN(kLogTarget,
                     "Plant record has journal {}'s events up to {} only, the station had {} "
                     "acknowledged: sending them again",
                     id, server_upto, source.upto);
            source.upto = server_upto;
        }
        acknowledge(source, server_upto);
        source.asked_server = true;
    }
    auto last_count = std::chrono::steady_clock::now();
    while (true) {
        auto read = [file = source.file.get(), after = source.upto, n = config_.batch_events,
                     bytes = config_.batch_bytes] { return file->read_after(after, n, bytes); };
        auto batch = co_await core::run_blocking(blocking_, std::move(read));
        if (!batch) {
            const bool set_aside =
                source.file->path() != config_.state_dir / models::kJournalFileName;
            if (set_aside) {
                // A damaged file: what could be read of it is shipped; the rest never will be.
                LOG_WARN(kLogTarget,
                         "Plant record: set-aside journal {} shipped up to event {}; the rest "
                         "cannot be read: {}",
                         source.file->path().string(), source.upto, batch.error());
                source.finished = true;
            } else if (!source.unreadable_logged) {
                LOG_WARN(kLogTarget, "Plant record: journal events not read: {}", batch.error());
                source.unreadable_logged = true;
            }
            co_return DbResult<void>{};
        }
        source.unreadable_logged = false;
        if (batch->empty()) break;
        std::vector<std::int64_t> seqs, ats;
        std::vector<const std::string*> kinds, bodies;
        for (const auto& e : *batch) {
            seqs.push_back(e.seq);
            ats.push_back(e.at);
            kinds.push_back(&e.kind);
            bodies.push_back(&e.body);
        }
        DbParams params{config_.station,   id, int_array(seqs), int_array(ats), text_array(kinds),
                        text_array(bodies)};
        // One statement is one transaction: its answer is the commit's.
        std::string sql = kInsertEvents;
        auto inserted =
            co_await db_.exec(std::move(sql), std::move(params), config_.exchange_limit);
        if (!inserted) co_return std::unexpected(std::move(inserted.error()));
        acknowledge(source, batch->back().seq);
        status_.shipped_total += static_cast<std::uint64_t>(inserted->affected);
        if (std::chrono::steady_clock::now() - last_count > kBacklogCountInterval) {
            co_await count_backlog();
            publish();
            last_count = std::chrono::steady_clock::now();
        }
    }
    if (source.file && source.file->path() != config_.state_dir / models::kJournalFileName) {
        // A set-aside file no longer grows: once all of it is shipped, it is done.
        auto last = [file = source.file.get()] { return file->last_seq(); };
        auto seq = co_await core::run_blocking(blocking_, std::move(last));
        if (seq && *seq <= source.upto) source.finished = true;
    }
    co_return DbResult<void>{};
}

core::Task<DbResult<void>> Shipper::pass() {
    co_await refresh_sources();
    if (!db_.connected()) {
        auto params = shipper_connect_params(config_);
        auto connected = co_await db_.connect(std::move(params), config_.connect_limit);
        if (!connected) co_return std::unexpected(std::move(connected.error()));
        // Named before the co_await (g++ 12, see core/runtime.hpp).
        // A commit the server answered must survive its crash: the station forgets the events'
        // acknowledgement for nothing else.
        std::string set_timeout =
            "SELECT set_config('statement_timeout', $1, false), "
            "set_config('synchronous_commit', 'on', false)";
        DbParams timeout_params{ms_text(config_.statement_timeout)};
        auto timeout = co_await db_.exec(std::move(set_timeout), std::move(timeout_params),
                                         config_.exchange_limit);
        if (!timeout) co_return std::unexpected(std::move(timeout.error()));
        for (auto& [path, s] : sources_) s.asked_server = false;
    }
    for (auto& [path, source] : sources_) {
        if (!source.file || source.finished) continue;
        auto shipped = co_await ship_source(source);
        if (!shipped) co_return shipped;
    }
    co_return DbResult<void>{};
}

core::Task<void> Shipper::run() {
    auto delay = config_.first_retry;
    while (true) {
        auto result = co_await pass();
        co_await count_backlog();
        std::chrono::steady_clock::duration wait = config_.poll;
        if (result) {
            if (status_.link != PlantStatus::Link::Connected) {
                LOG_INFO(kLogTarget, "Plant record ready");
            }
            status_.link = PlantStatus::Link::Connected;
            delay = config_.first_retry;
        } else {
            note_error(result.error());
            if (result.error().refused()) {
                // An administrator has to mend it: the connection may be fine, the grant is not.
                db_.close();
                wait = config_.refused_retry;
            } else {
                db_.close();
                wait = jittered(delay);
                delay = std::min(delay * 2, config_.max_retry);
            }
        }
        publish();
        co_await core::sleep_for(wait);
    }
}

}  // namespace pellion::plant

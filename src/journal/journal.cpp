#include "journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/state_dir.hpp"
#include "core/version.hpp"
#include "journal/journal_events.hpp"
#include "journal/journal_schema.hpp"
#include "models/journal_files.hpp"

namespace pellion::journal {
namespace {

constexpr auto kLogTarget = "pellion::journal";

// Tables in the order retention empties them: children before what they refer to.
constexpr const char* kRetentionTables[][2] = {
    {"copies", "at"}, {"label_requests", "at"}, {"assemblies", "at"}, {"scans", "at"}};

std::int64_t micros(models::RecordDuration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

std::vector<UnfinishedRequest> Journal::owed_requests() {
    SQLite::Statement s(*db_,
                        "SELECT id, product_serial, owed FROM label_requests "
                        "WHERE owed > 0 AND run_id < ? ORDER BY id");
    s.bind(1, run_.value);
    std::vector<UnfinishedRequest> list;
    while (s.executeStep()) {
        list.push_back({models::RequestId{s.getColumn(0).getInt64()}, s.getColumn(1).getString(),
                        static_cast<std::uint32_t>(s.getColumn(2).getInt())});
    }
    return list;
}

namespace {

// Local time, unlike the UTC milliseconds in the tables, because this goes into a file name. Eight
// digits, a T and six digits make 15 characters, which fit the buffer with room to spare.
std::string file_time(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
    return text;
}

// The quick check's verdict: empty when the file is sound, else why it is not. Fails when the
// file cannot be read at all for another reason (locked, unreadable).
core::Result<std::string> quick_check(SQLite::Database& db) {
    try {
        SQLite::Statement check(db, "PRAGMA quick_check");
        std::string verdict;
        while (check.executeStep()) {
            std::string line = check.getColumn(0).getString();
            if (line == "ok") continue;
            if (!verdict.empty()) verdict += "; ";
            verdict += line;
        }
        return verdict;
    } catch (const SQLite::Exception& e) {
        if (is_corruption(e.getErrorCode())) return std::string(e.what());
        return core::fail("Checking the journal", core::Error(e.what()));
    }
}

// The file is made (or checked) as the operator's own 0600 file before SQLite opens it: SQLite
// gives its -wal and -shm the journal's mode, and never follows a link to it.
core::Result<std::unique_ptr<SQLite::Database>> open_file(const std::filesystem::path& path) {
    auto own = core::open_private_file(path, O_RDWR | O_CREAT);
    if (!own) return core::fail("Opening the journal", std::move(own.error()));
    for (const char* suffix : {"-wal", "-shm"}) {
        if (auto side = core::check_private_file(path.string() + suffix); !side)
            return core::fail("Opening the journal", std::move(side.error()));
    }
    return guarded("Opening the journal", [&] {
        auto db = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
            static_cast<int>(kBusyTimeout.count()));
        return db;
    });
}

}  // namespace

// Moves the file (and its log) aside; nothing is deleted.
core::Result<std::filesystem::path> Journal::set_aside(const std::filesystem::path& path,
                                                       std::chrono::system_clock::time_point now,
                                                       const std::string& why) {
    const std::filesystem::path kept = models::set_aside_path(path, file_time(now));
    std::error_code ec;
    std::filesystem::rename(path, kept, ec);
    if (ec) return core::fail("Moving the corrupt journal aside", core::Error::from_error_code(ec));
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path side = path.string() + suffix;
        if (std::filesystem::exists(side, ec))
            std::filesystem::rename(side, kept.string() + suffix, ec);
    }
    LOG_ERROR(kLogTarget, "The journal {} {}; kept as {}, starting a fresh one", path.string(), why,
              kept.string());
    return kept;
}

namespace {

std::unexpected<core::Error> newer_schema(int version) {
    return core::fail(
        fmt::format("The journal's schema version {} is newer than this program's ({}); "
                    "the journal is not written",
                    version, kSchemaVersion));
}

}  // namespace

std::int64_t to_millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

core::Result<std::filesystem::path> state_dir() {
    return core::choose_state_dir();
}

Journal::Journal(std::unique_ptr<SQLite::Database> db, std::filesystem::path path,
                 JournalOptions options)
    : db_(std::move(db)),
      st_(std::make_unique<events::Statements>(*db_)),
      path_(std::move(path)),
      options_(std::move(options)) {}

// Defined here because the header only declares `SQLite::Database`, and `unique_ptr` needs the
// complete type to delete it.
Journal::~Journal() = default;

void Journal::reset_statements() noexcept {
    st_->reset_all();
}

core::Result<std::string> Journal::check(const std::filesystem::path& path) {
    auto db = guarded("Opening the journal for its check", [&] {
        return std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY,
                                                  static_cast<int>(kBusyTimeout.count()));
    });
    if (!db) return std::unexpected(std::move(db.error()));
    return quick_check(**db);
}

core::Result<std::unique_ptr<Journal>> Journal::open(const std::filesystem::path& dir,
                                                     JournalOptions options) {
    std::error_code ec;
    // 0700 and the operator's own: the journal names the station's work and nobody else's
    // business. Another account's folder or a link is refused.
    auto made = core::create_private_dir(dir);
    if (!made)
        return core::fail(fmt::format("Making the state folder {}", dir.string()),
                          std::move(made.error()));
    if (auto line = core::narrowed_message(*made)) LOG_INFO(kLogTarget, "{}", *line);
    const std::filesystem::path path = dir / kJournalFileName;
    OpenReport report;
    report.created =
        std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;

    auto db = open_file(path);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!report.created) {
        // A newer program's file is left alone, and found so without reading all of it.
        int version = 0;
        try {
            version = (*db)->execAndGet("PRAGMA user_version").getInt();
        } catch (const SQLite::Exception&) {
            // Unreadable: the check below tells corruption from the rest.
        }
        if (version > kSchemaVersion) return newer_schema(version);
    }
    if (!report.created && options.check_at_open) {
        auto verdict = quick_check(**db);
        if (!verdict) return std::unexpected(std::move(verdict.error()));
        if (!verdict->empty()) {
            db->reset();
            auto kept =
                set_aside(path, options.clock(), fmt::format("failed its check ({})", *verdict));
            if (!kept) return std::unexpected(std::move(kept.error()));
            report.corrupt_kept = *kept;
            report.created = true;
            db = open_file(path);
            if (!db) return std::unexpected(std::move(db.error()));
        }
    }

    std::unique_ptr<Journal> journal(new Journal(std::move(*db), path, options));
    journal->report_ = report;
    if (auto prepared = journal->prepare(); !prepared) {
        // A file damaged where the check did not look (or that was not checked) fails here:
        // it is set aside at once and the run goes on in a fresh one.
        if (!journal->corrupt_ || report.created)
            return std::unexpected(std::move(prepared.error()));
        journal.reset();
        auto kept = set_aside(path, options.clock(),
                              fmt::format("is damaged ({})", prepared.error().one_line()));
        if (!kept) return std::unexpected(std::move(kept.error()));
        report.corrupt_kept = *kept;
        report.created = true;
        db = open_file(path);
        if (!db) return std::unexpected(std::move(db.error()));
        journal.reset(new Journal(std::move(*db), path, std::move(options)));
        journal->report_ = std::move(report);
        if (auto fresh = journal->prepare(); !fresh)
            return std::unexpected(std::move(fresh.error()));
    }
    return journal;
}

core::Result<void> Journal::prepare() {
    SQLite::Database& db = *db_;
    bool* corrupt = &corrupt_;
    auto settings = guarded(
        "Setting up the journal",
        [&] {
            const std::string mode = db.execAndGet("PRAGMA journal_mode=WAL").getString();
            if (mode != "wal") throw std::runtime_error("the file does not take WAL mode: " + mode);
            db.exec("PRAGMA synchronous=FULL");
            db.exec("PRAGMA foreign_keys=ON");
        },
        corrupt);
    if (!settings) return settings;

    auto migrated = guarded(
        "Migrating the journal",
        [&]() -> core::Result<void> {
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
            const int version = db.execAndGet("PRAGMA user_version").getInt();
            if (version > kSchemaVersion) {
                return core::fail(
                    fmt::format("The journal's schema version {} is newer than this "
                                "program's ({}); the journal is not written",
                                version, kSchemaVersion));
            }
            if (version < kSchemaVersion) {
                schema::migrate(db, version, to_millis(options_.clock()));
                db.exec(fmt::format("PRAGMA user_version={}", kSchemaVersion));
                if (version > 0) report_.migrated_from = version;
            }
            transaction.commit();
            return {};
        },
        corrupt);
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    if (!*migrated) return std::unexpected(std::move(migrated->error()));

    // What a kill left unapplied goes to the tables before anything reads or removes them.
    // From here on a statement's undo log is kept in small pieces of memory: the default's one
    // large piece a statement was allocated and given back on every write. (After the
    // migration, whose index builds may sort more than memory should hold.)
    auto loaded = guarded(
        "Reading where the journal's tables stand",
        [&] {
            db.exec("PRAGMA temp_store=MEMORY");
            load_cursor();
        },
        corrupt);
    if (!loaded) return loaded;
    if (auto projected = project(); !projected) return projected;

    auto retained = guarded(
        "Removing old journal records",
        [&] {
            const std::int64_t cutoff = to_millis(options_.clock() - options_.retention);
            const auto limit = options_.retention_batch_limit;
            // A small first batch: its cost is not known yet, and the lock must stay short.
            std::int64_t batch = 100;
            auto remove = [&](const std::string& sql) {
                for (;;) {
                    const auto started = std::chrono::steady_clock::now();
                    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
                    SQLite::Statement& remove = (*st_)(sql);
                    remove.bind(1, cutoff);
                    remove.bind(2, batch);
                    const int removed = remove.exec();
                    transaction.commit();
                    const auto took = std::chrono::steady_clock::now() - started;
                    if (removed == 0) break;
                    report_.removed += static_cast<std::uint64_t>(removed);
                    ++report_.retention_batches;
                    report_.longest_batch = std::max(report_.longest_batch, took);
                    // Keep each batch well inside the limit, growing it while there is room.
                    if (took > limit / 2) {
                        batch = std::max<std::int64_t>(10, batch / 2);
                    } else if (took < limit / 8) {
                        batch = std::min<std::int64_t>(100'000, batch * 2);
                    }
                }
            };
            for (const auto& [table, column] : kRetentionTables) {
                remove(
                    fmt::format("DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE {1} < ?1 "
                                "ORDER BY {1} LIMIT ?2)",
                                table, column));
            }
            // Events as the tables, but those the plant's database has not acknowledged.
            remove(fmt::format(
                "DELETE FROM events WHERE seq IN (SELECT seq FROM events WHERE at < ?1{} ORDER BY "
                "at LIMIT ?2)",
                options_.keep_unshipped
                    ? " AND seq <= COALESCE((SELECT p.upto FROM plant_shipped p JOIN "
                      "journal_info j ON p.journal_id = j.journal_id), 0)"
                    : ""));
            remove(
                "DELETE FROM runs WHERE id IN (SELECT id FROM runs WHERE started_at < ?1 AND NOT "
                "EXISTS (SELECT 1 FROM label_requests WHERE run_id = runs.id) ORDER BY started_at "
                "LIMIT ?2)");
        },
        corrupt);
    if (!retained) return retained;

    auto started = guarded(
        "Starting a run in the journal",
        [&] {
            journal_id_ = schema::journal_id(db);
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
            run_ = models::RunId{
                db.execAndGet("SELECT COALESCE(MAX(id), 0) + 1 FROM runs").getInt64()};
            cursor_.next_assembly =
                db.execAndGet("SELECT COALESCE(MAX(id), 0) + 1 FROM assemblies").getInt64();
            cursor_.next_request =
                db.execAndGet("SELECT COALESCE(MAX(id), 0) + 1 FROM label_requests").getInt64();
            record_now(to_millis(options_.clock()), "run_started",
                       {{"version", std::string(core::version())}});
            transaction.commit();
        },
        corrupt);
    reset_statements();
    return started;
}

void Journal::load_cursor() {
    SQLite::Statement& s = (*st_)(
        "SELECT (SELECT projected_upto FROM journal_info WHERE one = 1), "
        "(SELECT COALESCE(MAX(seq), 0) FROM events)");
    s.executeStep();
    cursor_.projected = s.getColumn(0).getInt64();
    // Retention may have taken every event the tables were made from.
    cursor_.last_seq = std::max(cursor_.projected, s.getColumn(1).getInt64());
    s.reset();
}

void Journal::record(std::int64_t at, const char* kind, nlohmann::json body) {
    body["run"] = run_;
    cursor_.last_seq = events::append(*st_, {at, kind, std::move(body)});
}

void Journal::record_now(std::int64_t at, const char* kind, nlohmann::json body) {
    record(at, kind, std::move(body));
    catch_up();
}

void Journal::catch_up() {
    if (cursor_.projected >= cursor_.last_seq) return;
    const std::int64_t upto = events::replay(*st_, *db_, cursor_.projected);
    SQLite::Statement& s = (*st_)("UPDATE journal_info SET projected_upto = ? WHERE one = 1");
    s.bind(1, upto);
    s.exec();
    cursor_.projected = upto;
    cursor_.last_seq = std::max(cursor_.last_seq, upto);
}

core::Result<void> Journal::project() {
    if (unprojected() <= 0) return {};
    return guarded_write("Bringing the journal's tables up to date", [&] {
        // The events are on the disk already and the tables can be made again from them, so
        // this commit does not wait for the disk: a power cut takes it back whole, watermark
        // and all, and the next open makes it again.
        (*st_)("PRAGMA synchronous=NORMAL").exec();
        struct Full {
            events::Statements& st;
            ~Full() {
                try {
                    st("PRAGMA synchronous=FULL").exec();
                } catch (const SQLite::Exception&) {
                    // Only a misuse fails here; the next projection sets it again.
                }
            }
        } full{*st_};
        SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
        catch_up();
        transaction.commit();
    });
}

// The copy the record names: this run's by the request's key, an earlier run's by its job id
// (the newest copy still waiting with it). Nothing when the journal has no such copy.
std::optional<Journal::CopyPlace> Journal::copy_place(
    models::LabelKey key, std::uint32_t copy, std::optional<models::JobId> job_id,
    const std::unordered_map<models::LabelKey, models::RequestId>& adopted) {
    std::optional<models::RequestId> request;
    if (key) {
        if (auto it = adopted.find(key); it != adopted.end()) request = it->second;
        if (auto it = keys_.find(key); !request && it != keys_.end()) request = it->second;
        if (!request) return std::nullopt;
        if (copy > 0) return CopyPlace{*request, copy, run_};
    }
    catch_up();
    if (!job_id && request) {
        // The next copy of the request not on record yet.
        SQLite::Statement& n = (*st_)("SELECT COUNT(*) FROM copies WHERE request_id = ?");
        n.bind(1, request->value);
        n.executeStep();
        return CopyPlace{*request, static_cast<std::uint32_t>(n.getColumn(0).getInt64() + 1), run_};
    }
    SQLite::Statement& find = (*st_)(
        "SELECT c.request_id, c.copy_index, r.run_id FROM copies c JOIN "
        "label_requests r ON r.id = c.request_id WHERE c.job_id = ?1 AND "
        "c.state = 'waiting' AND (?2 IS NULL OR c.request_id = ?2) "
        "ORDER BY c.id DESC LIMIT 1");
    find.bind(1, job_id->value);
    if (request) find.bind(2, request->value);
    if (!find.executeStep()) return std::nullopt;
    return CopyPlace{models::RequestId{find.getColumn(0).getInt64()},
                     static_cast<std::uint32_t>(find.getColumn(1).getInt64()),
                     models::RunId{find.getColumn(2).getInt64()}};
}

core::Result<std::vector<models::RequestId>> Journal::write(std::span<const Entry> entries) {
    SQLite::Database& db = *db_;
    auto written = guarded_write("Writing to the journal", [&] {
        std::vector<models::RequestId> ids;
        std::int64_t last_assembly = last_assembly_;
        std::string last_serial = last_assembly_serial_;
        // Keys this write adopts; the journal keeps them only once it is committed.
        std::unordered_map<models::LabelKey, models::RequestId> adopted;
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // The events alone are committed unless a record needs the tables to find what it
        // names: then they are brought up to date first, in this transaction.
        auto append = [&](models::RecordTime time, const char* kind, nlohmann::json body) {
            record(to_millis(time), kind, std::move(body));
        };
        auto find_assembly = [&](const std::string& serial) -> std::optional<std::int64_t> {
            if (last_assembly != 0 && serial == last_serial) return last_assembly;
            catch_up();
            // Labels are asked for reported assemblies only.
            SQLite::Statement& find = (*st_)(
                "SELECT id FROM assemblies WHERE product_serial = ? AND "
                "outcome = 'reported' ORDER BY id DESC LIMIT 1");
            find.bind(1, serial);
            if (find.executeStep()) return find.getColumn(0).getInt64();
            return std::nullopt;
        };
        auto assembly_of_request = [&](models::RequestId id) -> std::optional<std::int64_t> {
            catch_up();
            SQLite::Statement& find = (*st_)("SELECT assembly_id FROM label_requests WHERE id = ?");
            find.bind(1, id.value);
            if (find.executeStep() && !find.getColumn(0).isNull())
                return find.getColumn(0).getInt64();
            return std::nullopt;
        };
        for (const Entry& entry : entries) {
            std::visit(
                [&]<class R>(const R& r) {
                    if constexpr (std::is_same_v<R, models::BoardScanRecord>) {
                        nlohmann::json b = {{"board", r.board},
                                            {"mapping_us", micros(r.mapping_duration)}};
                        if (r.product_serial) {
                            b["product_serial"] = *r.product_serial;
                        } else {
                            b["error"] = r.error;
                        }
                        append(r.time, "board_scanned", std::move(b));
                    } else if constexpr (std::is_same_v<R, models::BatteryScanRecord>) {
                        append(r.time, "battery_scanned",
                               {{"serial", r.serial}, {"year", r.year}, {"outdated", r.outdated}});
                    } else if constexpr (std::is_same_v<R, models::InvalidScanRecord>) {
                        append(r.time, "invalid_scanned", {{"text", r.text}});
                    } else if constexpr (std::is_same_v<R, models::PairingRecord>) {
                        const std::int64_t id = cursor_.next_assembly++;
                        nlohmann::json b = {{"assembly", id},
                                            {"product", models::product_code(r.selected)},
                                            {"product_serial", r.product_serial},
                                            {"board", r.board},
                                            {"outcome", to_string(r.outcome)}};
                        if (r.battery) b["battery"] = *r.battery;
                        if (r.outcome == models::PairingOutcome::Refused)
                            b["http_status"] = r.http_status;
                        if (!r.error.empty()) b["error"] = r.error;
                        if (r.outcome != models::PairingOutcome::WrongProduct)
                            b["report_us"] = micros(r.report_duration);
                        append(r.time, "assembly_paired", std::move(b));
                        if (r.outcome == models::PairingOutcome::Reported) {
                            last_assembly = id;
                            last_serial = r.product_serial;
                        }
                    } else if constexpr (std::is_same_v<R, models::LabelRequestRecord>) {
                        std::optional<std::int64_t> assembly;
                        nlohmann::json b;
                        const auto* recovery = std::get_if<models::RecoveryOf>(&r.of);
                        const auto* labels = std::get_if<models::ReprintOfLabels>(&r.of);
                        const auto* row = std::get_if<models::ReprintOfAssembly>(&r.of);
                        if (recovery && recovery->request) {
                            assembly = assembly_of_request(recovery->request);
                            b["recovers"] = recovery->request;
                        } else if (labels && labels->key) {
                            // The Home tab's reprint: the assembly of the labels on screen.
                            std::optional<models::RequestId> of;
                            if (auto it = adopted.find(labels->key); it != adopted.end())
                                of = it->second;
                            if (auto it = keys_.find(labels->key); !of && it != keys_.end())
                                of = it->second;
                            if (of) assembly = assembly_of_request(*of);
                        } else if (row && row->assembly.id) {
                            const models::AssemblyRef& picked = row->assembly;
                            if (!picked.journal.empty() && picked.journal != journal_id_) {
                                // A row of a journal set aside since: it names that file's
                                // assembly, never this one's of the same number.
                                b["assembly_journal"] = picked.journal;
                                b["assembly_elsewhere"] = picked.id;
                            } else {
                                // The row the operator picked, unless retention took it.
                                catch_up();
                                SQLite::Statement& find =
                                    (*st_)("SELECT id FROM assemblies WHERE id = ?");
                                find.bind(1, picked.id.value);
                                if (find.executeStep()) assembly = picked.id.value;
                            }
                        } else {
                            assembly = find_assembly(r.product_serial);
                        }
                        const models::RequestId id{cursor_.next_request++};
                        b["request"] = id;
                        b["purpose"] = to_string(r.purpose);
                        if (assembly) b["assembly"] = *assembly;
                        b["product_serial"] = r.product_serial;
                        b["copies"] = r.copies;
                        append(r.time, "label_requested", std::move(b));
                        ids.push_back(id);
                        if (r.key) adopted[r.key] = id;
                    } else if constexpr (std::is_same_v<R, models::CopyRecord>) {
                        auto place = copy_place(r.request, r.copy, std::nullopt, adopted);
                        nlohmann::json b = {{"request", place ? place->request.value : 0},
                                            {"copy", place ? place->copy : r.copy},
                                            {"duration_us", micros(r.duration)}};
                        if (r.job_id) {
                            b["job_id"] = *r.job_id;
                        } else {
                            b["error"] = r.error;
                            b["maybe_taken"] = r.maybe_taken;
                        }
                        append(r.time, "copy_handed", std::move(b));
                    } else if constexpr (std::is_same_v<R, models::CopyCheckedRecord>) {
                        auto place = copy_place(r.request, r.copy, std::nullopt, adopted);
                        if (!place) return;
                        nlohmann::json b = {{"request", place->request}, {"copy", place->copy}};
                        if (r.job_id) b["job_id"] = *r.job_id;
                        append(r.time, "copy_checked", std::move(b));
                    } else if constexpr (std::is_same_v<R, models::CopyWaitingRecord>) {
                        auto place = copy_place(r.request, 0, r.job_id, adopted);
                        if (!place) return;
                        append(r.time, "job_waiting",
                               {{"request", place->request},
                                {"copy", place->copy},
                                {"job_id", r.job_id},
                                {"reason", r.reason}});
                    } else if constexpr (std::is_same_v<R, ShippedMark>) {
                        // Never back: an acknowledgement is not taken back.
                        SQLite::Statement& s = (*st_)(
                            "INSERT INTO plant_shipped(journal_id, upto) VALUES (?, ?) ON "
                            "CONFLICT(journal_id) DO UPDATE SET upto = MAX(upto, "
                            "excluded.upto)");
                        s.bind(1, r.journal_id);
                        s.bind(2, r.upto);
                        s.exec();
                    } else if constexpr (std::is_same_v<R, models::CopyEndRecord>) {
                        auto place = copy_place(r.request, r.copy, r.job_id, adopted);
                        if (!place) return;
                        nlohmann::json b = {
                            {"request", place->request},
                            {"copy", place->copy},
                            {"job_id", r.job_id},
                            {"end",
                             r.end == models::JobEnd::Unknown ? "forgotten" : to_string(r.end)},
                            // Said on screen only while its run lives.
                            {"told", place->run == run_}};
                        if (!r.reasons.empty()) b["reasons"] = r.reasons;
                        append(r.time, "job_ended", std::move(b));
                    }
                },
                entry);
        }
        transaction.commit();
        keys_.merge(adopted);
        last_assembly_ = last_assembly;
        last_assembly_serial_ = std::move(last_serial);
        return ids;
    });
    // The write stands either way: tables that could not follow now follow at the next
    // projection (the recorder's, or any read's).
    if (written && unprojected() >= options_.projection_batch) (void)project();
    return written;
}

core::Result<std::vector<UnfinishedRequest>> Journal::unfinished() {
    if (auto projected = project(); !projected)
        return std::unexpected(std::move(projected.error()));
    return guarded_write("Reading unfinished label requests", [&] { return owed_requests(); });
}

core::Result<std::vector<models::JobId>> Journal::waiting_jobs() {
    if (auto projected = project(); !projected)
        return std::unexpected(std::move(projected.error()));
    return guarded_write("Reading the labels still at the printer", [&] {
        SQLite::Statement s(*db_,
                            "SELECT c.job_id FROM copies c LEFT JOIN label_requests r ON "
                            "r.id = c.request_id WHERE c.job_state = 'waiting' AND "
                            "(r.run_id IS NULL OR r.run_id < ?) ORDER BY c.id");
        s.bind(1, run_.value);
        std::vector<models::JobId> jobs;
        while (s.executeStep()) jobs.push_back(models::JobId{s.getColumn(0).getInt()});
        return jobs;
    });
}

}  // namespace pellion::journal

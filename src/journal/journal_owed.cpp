// The labels earlier runs owe: the notice's dismissal and the jobs the print server took for
// them before a restart.

#include <algorithm>
#include <map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "journal/journal.hpp"
#include "journal/journal_events.hpp"

namespace pellion::journal {

core::Result<std::vector<UnfinishedRequest>> Journal::dismiss_unfinished() {
    SQLite::Database& db = *db_;
    return guarded_write("Dismissing unfinished label requests", [&] {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        catch_up();
        auto settled = owed_requests();
        if (!settled.empty()) {
            nlohmann::json list = nlohmann::json::array();
            for (const UnfinishedRequest& r : settled)
                list.push_back({{"request", r.id}, {"copies", r.missing}});
            record_now(to_millis(options_.clock()), "labels_dismissed",
                       {{"requests", std::move(list)}});
        }
        transaction.commit();
        return settled;
    });
}

core::Result<std::vector<AdoptedJob>> Journal::adopt_taken_jobs(
    std::span<const models::TakenJob> jobs, models::RecordTime run_began) {
    SQLite::Database& db = *db_;
    return guarded_write("Recording the jobs the print server took before the restart", [&] {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        catch_up();
        // When each run began: a copy's job was made while the run that handed it over lived.
        std::map<models::RunId, std::int64_t> runs;
        {
            SQLite::Statement& r = (*st_)("SELECT id, started_at FROM runs ORDER BY id");
            while (r.executeStep())
                runs[models::RunId{r.getColumn(0).getInt64()}] = r.getColumn(1).getInt64();
        }
        const std::int64_t began = to_millis(run_began);
        struct Owed {
            models::RequestId id;
            std::int64_t at;
            std::int64_t until;  // the next run's start
            std::string serial;
            std::int64_t missing;  // copies never answered for
        };
        std::vector<Owed> owed;
        SQLite::Statement& s = (*st_)(
            "SELECT r.id, r.at, r.run_id, r.product_serial, r.copies - (SELECT "
            "COUNT(*) FROM copies c WHERE c.request_id = r.id AND c.state NOT "
            "IN ('asked', 'checking')) FROM label_requests r WHERE r.owed > 0 "
            "AND r.run_id < ? ORDER BY r.at, r.id");
        s.bind(1, run_.value);
        while (s.executeStep()) {
            auto next = runs.upper_bound(models::RunId{s.getColumn(2).getInt64()});
            owed.push_back({models::RequestId{s.getColumn(0).getInt64()}, s.getColumn(1).getInt64(),
                            next == runs.end() ? began : next->second, s.getColumn(3).getString(),
                            s.getColumn(4).getInt64()});
        }
        std::vector<AdoptedJob> adopted;
        if (owed.empty()) return adopted;
        // time-at-creation has whole seconds: a job of the same second as its request may
        // carry the second before the request's own time.
        constexpr std::int64_t kSecond = 1000;
        SQLite::Statement& known = (*st_)("SELECT 1 FROM copies WHERE job_id = ? AND at >= ?");
        SQLite::Statement& open_copy = (*st_)(
            "SELECT copy_index FROM copies WHERE request_id = ? AND "
            "state IN ('asked', 'checking') ORDER BY copy_index LIMIT 1");
        SQLite::Statement& count = (*st_)("SELECT COUNT(*) FROM copies WHERE request_id = ?");
        for (const models::TakenJob& job : jobs) {
            const std::int64_t created = to_millis(job.created);
            // Jobs of this run are on their way to the record already.
            if (created + kSecond <= owed.front().at || created >= began) continue;
            known.reset();
            known.bind(1, job.job_id.value);
            known.bind(2, owed.front().at - kSecond);
            if (known.executeStep()) continue;
            // The oldest request still owed a copy whose run lived when the job was made.
            auto it = std::ranges::find_if(owed, [&](const Owed& o) {
                return o.missing > 0 && o.at < created + kSecond && created < o.until;
            });
            if (it == owed.end()) continue;
            std::int64_t copy = 0;
            open_copy.reset();
            open_copy.bind(1, it->id.value);
            if (open_copy.executeStep()) {
                copy = open_copy.getColumn(0).getInt64();
            } else {
                count.reset();
                count.bind(1, it->id.value);
                count.executeStep();
                copy = count.getColumn(0).getInt64() + 1;
            }
            record_now(created, "copy_checked",
                       {{"request", it->id}, {"copy", copy}, {"job_id", job.job_id}});
            --it->missing;
            adopted.push_back({it->id, it->serial, job.job_id});
        }
        transaction.commit();
        return adopted;
    });
}

}  // namespace pellion::journal

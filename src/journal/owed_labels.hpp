#pragma once

// The labels earlier runs owe, as the Home tab's notice shows them, and the operator's answer
// to it: "Print them" (a recovery of each owed request) or "Dismiss". The journal recorder's
// writer thread calls the journal's side of it, with the journal open; the window and the
// record points call the rest, which never waits.
//
// States of the notice:
//   none       nothing owed (or not known yet)          -> offered   (publish, from the journal)
//   offered    copies owed: the row and its buttons     -> settling  (ask: a click)
//   settling   greyed until the journal has the answer  -> none      (recoveries written, or
//                                                                      the dismissal)
//                                                        -> offered   (the answer could not
//                                                                      be recorded: "Not
//                                                                      recorded: …")
// At the first open only: the copies earlier runs left at the printer are followed, and the
// print server is asked which owed copies it took before the notice is offered; each job it
// names is followed too. When it could not be asked, the notice says so until the operator
// settles those labels.
//
// Lock order: `mutex_` alone; no call into another component with it held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "journal/journal.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"
#include "station/ui_context.hpp"

namespace pellion::journal {

// The print server's jobs for this station's user, or why it could not say.
using JobsAnswer = std::function<void(core::Result<std::vector<models::TakenJob>>)>;
// Asks the print server for them; calls the answer once, from any thread, within a bound.
using AskJobs = std::function<void(JobsAnswer)>;
// Follows the jobs of copies an earlier run left at the printer; their ends come back as
// copy_ended records. Must not wait.
using FollowJobs = std::function<void(std::vector<models::JobId>)>;

class OwedLabels : public std::enable_shared_from_this<OwedLabels> {
  public:
    enum class Settle { None, Recover, Dismiss };

    // `recover` asks for the missing copies of an earlier run's request as a recovery of it;
    // it must not wait.
    OwedLabels(std::function<void(const UnfinishedRequest&)> recover,
               station::UiContextContainer ui_context);

    // Before the writer's thread starts: the questions of the first open, when this run began
    // (the print server's jobs from then on are this run's own), and `wake`, which tells the
    // writer there is work for `pass` (it must not wait). Without a thread, `pass` finds the
    // work all the same.
    void start(AskJobs ask_jobs, FollowJobs follow_jobs, models::RecordTime began,
               std::function<void()> wake);

    // The record points' (any thread): this run's recoveries, and their copies that failed.
    void label_requested(const models::LabelRequestRecord& r);
    void copy_failed(models::LabelKey key, const std::string& why);

    // The window's (any thread, never waits).
    models::UnprintedLabels notice();
    void ask(Settle how);

    // The writer's, with the journal open.
    void first_open(Journal& journal);
    void publish(Journal& journal);
    // After a batch was written: a recovery on record settles the notice; an earlier run's
    // copy the printer dropped makes it again.
    void written(Journal& journal, std::span<const Entry> batch);
    // Takes the print server's answer and a click, unless the station is `closing` (a click
    // then stays owed). False when the answer could not be recorded yet.
    bool pass(Journal& journal, bool closing,
              const std::function<void(const core::Error&)>& failing);
    // At the close: what the questions hold (the printer's settings) is let go.
    void stop();

  private:
    // The notice made from the journal's owed requests (or the error reading them).
    void show(core::Result<std::vector<UnfinishedRequest>> unfinished);
    void follow_waiting(Journal& journal);
    bool take_jobs_answer(Journal& journal, core::Result<std::vector<models::TakenJob>> answer,
                          const std::function<void(const core::Error&)>& failing);
    void settle(Journal& journal, Settle how,
                const std::function<void(const core::Error&)>& failing);
    void repaint();

    std::function<void(const UnfinishedRequest&)> recover_;
    station::UiContextContainer ui_context_;
    std::function<void()> wake_;

    std::mutex mutex_;
    models::UnprintedLabels notice_;
    Settle settle_ = Settle::None;
    // The print server's answer about earlier jobs, until the writer records it.
    std::optional<core::Result<std::vector<models::TakenJob>>> jobs_answer_;
    // This run's recovery requests, by key, with their product serial.
    std::map<models::LabelKey, std::string> recoveries_;

    // The writer's own.
    AskJobs ask_jobs_;
    FollowJobs follow_jobs_;
    models::RecordTime began_{};
    // The print server could not say which owed copies it took before the restart: some may
    // have come out. Said on the notice until the operator has settled those labels.
    bool printer_unanswered_ = false;
};

}  // namespace pellion::journal

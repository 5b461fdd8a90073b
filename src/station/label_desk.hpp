#pragma once

// The one owner of label requests, from the moment labels are asked for until the printer has
// finished them: the assembly manager's copies, a reprint from the Home or History tab and the
// copies "Print them" recovers all come here. Each request gets its key of this run, goes on
// record before the printer sees it and waits in click order for room in the printer channel; no
// caller ever waits. The printer and the job watch report each copy here (the desk is their
// recorder): it goes on record under that key, and the request's view for the window is made
// again from its copies by models::summarize, the rule the journal counts by.
//
// States of a request, by key: asked (waiting for the printer) -> handed to the printer ->
// each copy asked / checking / waiting / printed / failed / accepted (label_state.hpp). The
// window reads a request's view by its key (`view`); it never hears outcomes by another road.
// Lock order: the desk's mutex alone; the recorder and the window's repaint are called outside
// it, except `label_requested`, which must reach the journal in key order.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channels.hpp"
#include "models/label_state.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"
#include "station/recorder.hpp"
#include "station/ui_context.hpp"

namespace pellion::station {

// What is asked for.
struct LabelAsk {
    models::LabelPurpose purpose = models::LabelPurpose::Assembly;
    std::string text{};
    std::uint32_t copies = 1;
    // What it reprints or recovers (models::LabelRef).
    models::LabelRef of{};
};

// Requests whose views are kept for the window: far more than the Home tab shows (the current
// and the previous assembly, and their reprints).
inline constexpr std::size_t kLabelViewsKept = 64;

class LabelDesk final : public StationRecorder, public std::enable_shared_from_this<LabelDesk> {
  public:
    using Clock = std::function<models::RecordTime()>;

    // Owned by a shared pointer: the printer channel calls it back when it has room.
    LabelDesk(
        core::QueueSender<models::PrintRequest> print_tx, SharedStationRecorder recorder,
        Clock clock = [] { return std::chrono::system_clock::now(); },
        UiContextContainer ui_context = {});

    // Gives the request its key, puts it on record and queues it behind the requests asked
    // before it; hands what it can to the printer at once. Never waits. No key once the desk is
    // closed (nothing is asked then) or when the printer's end of the channel is gone (the
    // request stays owed on record).
    models::LabelKey ask(LabelAsk ask);

    // Hands waiting requests to the printer channel, oldest first, while it has room; the
    // channel calls it again when the printer takes a request. Never waits.
    void forward();

    // Requests waiting for the printer; from any thread.
    std::size_t waiting();

    // What became of the request with `key` so far; from any thread, never waits on anything
    // but the desk's short lock.
    models::LabelView view(models::LabelKey key);

    // The printer's and the job watch's reports of each copy: on record, and in the view.
    void copy_finished(const models::CopyRecord& r) override;
    void copy_checked(const models::CopyCheckedRecord& r) override;
    void copy_waiting(const models::CopyWaitingRecord& r) override;
    void copy_ended(const models::CopyEndRecord& r) override;

    // Ends the desk: the requests never handed to the printer. Each is on record already, so
    // the journal owes its labels exactly once.
    std::deque<models::PrintRequest> close();

  private:
    struct Tracked {
        models::LabelPurpose purpose = models::LabelPurpose::Assembly;
        std::uint32_t copies = 0;
        models::LabelKey reprint_of{};
        std::vector<models::CopyFacts> facts{};
        std::string waiting_reason{};
        bool reprinted = false;
        // Which copy each of its jobs is.
        std::map<models::JobId, std::uint32_t> jobs{};
    };

    // With `mutex_` held. False when the printer's end of the channel is gone.
    bool forward_locked();
    // Sets copy `copy` (1-based; 0: the next one not reported yet, or the one with `job`) of
    // `key` to `state`, and tells a reprint's original when the reprint came out whole.
    void update(models::LabelKey key, std::uint32_t copy, std::optional<models::JobId> job,
                models::CopyState state, const std::string* reason = nullptr);

    core::QueueSender<models::PrintRequest> print_tx_;
    SharedStationRecorder recorder_;
    Clock clock_;
    UiContextContainer ui_context_;

    std::mutex mutex_;
    models::LabelKey last_key_{};
    std::deque<models::PrintRequest> waiting_;
    // The channel will call back when it has room.
    bool room_asked_ = false;
    bool closed_ = false;
    std::map<models::LabelKey, Tracked> tracked_;
};

}  // namespace pellion::station

#pragma once

// The one owner of label requests, from the moment labels are asked for until the printer has
// them: the assembly manager's copies, a reprint from the Home or History tab and the copies
// "Print them" recovers all come here. Each request gets its key of this run, goes on record
// before the printer sees it and waits in click order for room in the printer channel; no
// caller ever waits. What the printer reports of each copy goes on record under that key.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/channels.hpp"
#include "models/station_record.hpp"
#include "models/station_types.hpp"
#include "station/recorder.hpp"

namespace pellion::station {

// What is asked for.
struct LabelAsk {
    models::LabelPurpose purpose = models::LabelPurpose::Assembly;
    std::string text{};
    std::uint32_t copies = 1;
    // Recovery: the request on record whose missing copies these are.
    std::int64_t recovers = 0;
    // Reprint of a History row: the assembly on record, in the journal file with this id.
    std::int64_t assembly = 0;
    std::string assembly_journal{};
    // Reprint from the Home tab: the key of the request whose labels are on screen.
    std::int64_t reprint_of = 0;
};

class LabelDesk : public std::enable_shared_from_this<LabelDesk> {
  public:
    using Clock = std::function<models::RecordTime()>;

    // Owned by a shared pointer: the printer channel calls it back when it has room.
    LabelDesk(
        core::QueueSender<models::PrintRequest> print_tx, SharedStationRecorder recorder,
        Clock clock = [] { return std::chrono::system_clock::now(); });

    // Gives the request its key, puts it on record and queues it behind the requests asked
    // before it; hands what it can to the printer at once. Never waits. 0 once the desk is
    // closed (nothing is asked then) or when the printer's end of the channel is gone (the
    // request stays owed on record).
    std::int64_t ask(LabelAsk ask);

    // Hands waiting requests to the printer channel, oldest first, while it has room; the
    // channel calls it again when the printer takes a request. Never waits.
    void forward();

    // Requests waiting for the printer; from any thread.
    std::size_t waiting();

    // Ends the desk: the requests never handed to the printer. Each is on record already, so
    // the journal owes its labels exactly once.
    std::deque<models::PrintRequest> close();

  private:
    // With `mutex_` held. False when the printer's end of the channel is gone.
    bool forward_locked();

    core::QueueSender<models::PrintRequest> print_tx_;
    SharedStationRecorder recorder_;
    Clock clock_;

    std::mutex mutex_;
    std::int64_t last_key_ = 0;
    std::deque<models::PrintRequest> waiting_;
    // The channel will call back when it has room.
    bool room_asked_ = false;
    bool closed_ = false;
};

}  // namespace pellion::station

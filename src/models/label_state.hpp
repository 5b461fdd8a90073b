#pragma once

// What a label request is now, derived from the facts on record about its copies. This is the
// one rule: the journal's tables for History and the export, the notice of labels owed and the
// rebuild from the events all count through `summarize`, so "printed" means the same
// everywhere: the printer finished the job.
//
// One copy, from its facts in order:
//   Asked     asked for, not handed to the print server (yet, or ever)
//   Checking  handed over, the answer was lost: the print server may have made a job
//   Waiting   the print server made a job (answered, or found when asked); not ended yet
//   Printed   its job completed
//   Failed    refused, found not made, or its job aborted or canceled at the printer
//   Accepted  its job was made and the print server has since forgotten it: nothing more is
//             known (neither printed nor failed)
// A failure is `told` when the run that asked for the copy was alive to say it on screen; a
// job that ended badly after its run did (found by a later run) was told to nobody.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/station_record.hpp"
#include "models/station_types.hpp"

namespace pellion::models {

enum class CopyState { Asked, Checking, Waiting, Printed, Failed, Accepted };

inline const char* to_string(CopyState state) {
    switch (state) {
        case CopyState::Asked:
            return "asked";
        case CopyState::Checking:
            return "checking";
        case CopyState::Waiting:
            return "waiting";
        case CopyState::Printed:
            return "printed";
        case CopyState::Failed:
            return "failed";
        case CopyState::Accepted:
            return "accepted";
    }
    return "asked";
}

inline std::optional<CopyState> copy_state_from(std::string_view text) {
    return from_word(text, {CopyState::Asked, CopyState::Checking, CopyState::Waiting,
                            CopyState::Printed, CopyState::Failed, CopyState::Accepted});
}

// The state a copy has after each kind of fact.
inline CopyState handed_state(bool job, bool maybe_taken) {
    if (job) return CopyState::Waiting;
    return maybe_taken ? CopyState::Checking : CopyState::Failed;
}
inline CopyState checked_state(bool job) {
    return job ? CopyState::Waiting : CopyState::Failed;
}
inline CopyState ended_state(JobEnd end) {
    switch (end) {
        case JobEnd::Completed:
            return CopyState::Printed;
        case JobEnd::Aborted:
        case JobEnd::Canceled:
            return CopyState::Failed;
        case JobEnd::Unknown:
            return CopyState::Accepted;
    }
    return CopyState::Accepted;
}

struct CopyFacts {
    CopyState state = CopyState::Asked;
    // A failure the operator was shown while its run lived.
    bool told = true;
};

struct LabelSummary {
    std::uint32_t copies = 0;
    std::uint32_t asked = 0;
    std::uint32_t checking = 0;
    std::uint32_t waiting = 0;
    std::uint32_t printed = 0;
    std::uint32_t failed = 0;
    std::uint32_t accepted_unknown = 0;
    // Copies the print server made a job for and that did not fail: waiting, printed or
    // forgotten.
    std::uint32_t accepted() const { return waiting + printed + accepted_unknown; }
    // Copies an earlier run leaves owed (once its run has ended): asked or checking and never
    // settled, failures told to nobody, and a recovery's failures; less what a recovery or a
    // dismissal has settled.
    std::uint32_t owed = 0;
    bool operator==(const LabelSummary&) const = default;
};

// `copies`: the request's own count; `facts`: what is known of the copies handed over (at
// most `copies`; the rest are asked); `settled`: copies a recovery or dismissal took over.
inline LabelSummary summarize(LabelPurpose purpose, std::uint32_t copies,
                              std::span<const CopyFacts> facts, std::uint32_t settled) {
    LabelSummary s;
    s.copies = copies;
    std::uint32_t told_failures = 0;
    std::uint32_t untold_failures = 0;
    for (const CopyFacts& f : facts) {
        switch (f.state) {
            case CopyState::Asked:
                ++s.asked;
                break;
            case CopyState::Checking:
                ++s.checking;
                break;
            case CopyState::Waiting:
                ++s.waiting;
                break;
            case CopyState::Printed:
                ++s.printed;
                break;
            case CopyState::Failed:
                ++s.failed;
                ++(f.told ? told_failures : untold_failures);
                break;
            case CopyState::Accepted:
                ++s.accepted_unknown;
                break;
        }
    }
    const auto known = static_cast<std::uint32_t>(facts.size());
    if (copies > known) s.asked += copies - known;
    // A failure the screen showed ends the request: the printer dropped its other copies and
    // the operator reprints. A recovery's labels were owed before it, so they stay owed.
    const bool dropped = told_failures > 0 && purpose != LabelPurpose::Recovery;
    std::uint32_t owed = untold_failures;
    if (!dropped) owed += s.asked + s.checking;
    if (purpose == LabelPurpose::Recovery) owed += told_failures;
    s.owed = owed > settled ? owed - settled : 0;
    return s;
}

// What the window shows of one label request of this run, by its key: its copies' summary,
// why a copy waits at the printer when the printer gives a reason, and whether a later reprint
// of its labels came out whole (which answers a failure).
struct LabelView {
    LabelSummary summary{};
    std::string waiting_reason{};
    bool reprinted = false;
    // The desk knows the request: a view of a key it never had is all zero.
    bool known = false;
    bool operator==(const LabelView&) const = default;
};

inline constexpr const char* kLabelsNotPrinted = "labels not printed";
inline constexpr const char* kLabelsBeingChecked = "labels being checked";
inline constexpr const char* kLabelsNotKnownPrinted = "labels accepted, not known printed";

// The note beside an assembly's Reprint button: "labels not printed", "labels being checked"
// (a print server's answer was lost and it is being asked), "labels waiting: printer out of
// labels", "labels accepted, not known printed" (the print server forgot the job); empty when
// the labels are printed or still on their way.
inline std::string label_note(const LabelView& view) {
    const LabelSummary& s = view.summary;
    if (s.failed > 0 && !view.reprinted) return kLabelsNotPrinted;
    if (view.reprinted) return {};
    if (s.checking > 0) return kLabelsBeingChecked;
    if (s.waiting > 0 && !view.waiting_reason.empty())
        return "labels waiting: " + view.waiting_reason;
    if (s.accepted_unknown > 0) return kLabelsNotKnownPrinted;
    return {};
}

}  // namespace pellion::models

#include "models/station_health.hpp"

#include <fmt/format.h>

namespace pellion::models {
PeerState shown_state(const PeerHealth& peer) {
    if (peer.state == PeerState::BadSetting) return peer.state;
    return peer.not_answering ? PeerState::NotAnswering : peer.state;
}

std::string_view state_word(PeerState state) {
    switch (state) {
        case PeerState::Unknown:
            return "unknown";
        case PeerState::Ready:
            return "ready";
        case PeerState::Missing:
            return "missing";
        case PeerState::Failing:
            return "failing";
        case PeerState::Offline:
            return "offline";
        case PeerState::Unreachable:
            return "unreachable";
        case PeerState::Refusing:
            return "refusing";
        case PeerState::NotAnswering:
            return "not_answering";
        case PeerState::BadSetting:
            return "bad_setting";
        case PeerState::OutOfLabels:
            return "out_of_labels";
        case PeerState::Jammed:
            return "jammed";
        case PeerState::CoverOpen:
            return "cover_open";
        case PeerState::Fault:
            return "fault";
        case PeerState::Warning:
            return "warning";
    }
    return "unknown";
}

std::string printer_condition_text(const PeerHealth& printer) {
    switch (printer.state) {
        case PeerState::OutOfLabels:
            return "out of labels";
        case PeerState::Jammed:
            return "jammed";
        case PeerState::CoverOpen:
            return "cover open";
        case PeerState::Fault:
            return fmt::format("fault ({})", printer.reason);
        case PeerState::Warning:
            return printer.reason == "media-low" ? std::string("labels low")
                                                 : fmt::format("warning ({})", printer.reason);
        default:
            return {};
    }
}

bool printer_holds_jobs(PeerState state) {
    switch (state) {
        case PeerState::OutOfLabels:
        case PeerState::Jammed:
        case PeerState::CoverOpen:
        case PeerState::Fault:
        case PeerState::Offline:
            return true;
        default:
            return false;
    }
}

}  // namespace pellion::models

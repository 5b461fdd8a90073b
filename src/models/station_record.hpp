#pragma once

// The station's record points: what the scanner, the assembly manager and the printer tell of
// their work as it happens. A recorder (the journal on disk, the fleet counters) takes them;
// the defaults do nothing, so a recorder overrides only what it keeps. Records are plain
// values with their wall-clock time, so a recorder may keep them after the call.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/ids.hpp"
#include "models/models.hpp"
#include "models/station_record_types.hpp"
#include "models/station_types.hpp"

namespace pellion::models {

// The product's code as the product serial starts with it: "R04" … "R14", "K01" … "K03".
inline std::string product_code(models::ProductId product) {
    return product.family == models::ProductFamily::Ring
               ? fmt::format("R{:02}", product.payload)
               : fmt::format("K{:02}", product.payload + 1);
}

// A board serial was scanned and the companion service asked for its product serial.
struct BoardScanRecord {
    RecordTime time{};
    std::string board{};
    // The mapped product serial, or the mapping's error chain on one line.
    std::optional<std::string> product_serial{};
    std::string error{};
    // The mapping request's round trip.
    RecordDuration mapping_duration{};
};

struct BatteryScanRecord {
    RecordTime time{};
    std::string serial{};
    std::int32_t year = 0;
    bool outdated = false;
};

// A barcode that is neither a battery nor a board serial.
struct InvalidScanRecord {
    RecordTime time{};
    std::string text{};
};

// A board (and battery) paired for the selected product, and what became of its report.
struct PairingRecord {
    RecordTime time{};
    models::ProductId selected{};
    std::string product_serial{};
    std::string board{};
    std::optional<std::string> battery{};
    PairingOutcome outcome = PairingOutcome::Reported;
    // Refused: the HTTP status.
    int http_status = 0;
    // Refused and not delivered: the error chain on one line.
    std::string error{};
    // The assembly report's round trip; zero for a wrong product (nothing was sent).
    RecordDuration report_duration{};
};

inline const char* to_string(LabelPurpose purpose) {
    switch (purpose) {
        case LabelPurpose::Assembly:
            return "assembly";
        case LabelPurpose::Reprint:
            return "reprint";
        case LabelPurpose::Recovery:
            return "recovery";
    }
    return "unknown";
}

// Labels asked of the printer: the assembly's own, a reprint of an assembly's labels or the
// copies a recovery prints again for a request of an earlier run.
struct LabelRequestRecord {
    RecordTime time{};
    // The request's key in this run (> 0), given when it was asked for; its copies name it, and
    // the journal adopts it when it writes the request.
    LabelKey key{};
    LabelPurpose purpose = LabelPurpose::Assembly;
    std::string product_serial{};
    std::uint32_t copies = 0;
    // What it reprints or recovers; a reprint of nothing named is of the latest reported
    // assembly with the product serial.
    LabelRef of{};
};

// One copy of a label request handed to the print server.
struct CopyRecord {
    RecordTime time{};
    // The label request's key in this run.
    LabelKey request{};
    // Which copy of the request (1-based).
    std::uint32_t copy = 0;
    std::string product_serial{};
    // The print server's job id, or the error chain on one line.
    std::optional<JobId> job_id{};
    std::string error{};
    // Failed after the whole request was sent (the answer was lost: a connection closed or
    // reset, the no-progress bound): the print server may have made a job for it, so the copy
    // is not failed until it has been asked (CopyCheckedRecord).
    bool maybe_taken = false;
    // From the label's file being opened to the job id (or the failure).
    RecordDuration duration{};
};

// The print server was asked (Get-Jobs) which job it made for a copy whose answer was lost:
// the job it made, or none (the copy failed).
struct CopyCheckedRecord {
    RecordTime time{};
    LabelKey request{};
    std::uint32_t copy = 0;
    std::string product_serial{};
    std::optional<JobId> job_id{};
};

// How a job the print server accepted ended at the printer. Unknown: the print server no
// longer knows the job (its history was purged), so "accepted" stays its last known state.
enum class JobEnd { Completed, Aborted, Canceled, Unknown };

inline const char* to_string(JobEnd end) {
    switch (end) {
        case JobEnd::Completed:
            return "completed";
        case JobEnd::Aborted:
            return "aborted";
        case JobEnd::Canceled:
            return "canceled";
        case JobEnd::Unknown:
            return "unknown";
    }
    return "unknown";
}

// The enumerator among `all` whose `to_string` is `text`: a word of the event bodies and the
// tables read back.
template <class Enum>
std::optional<Enum> from_word(std::string_view text, std::initializer_list<Enum> all) {
    for (Enum e : all) {
        if (text == to_string(e)) return e;
    }
    return std::nullopt;
}
inline std::optional<LabelPurpose> purpose_from(std::string_view text) {
    return from_word(text, {LabelPurpose::Assembly, LabelPurpose::Reprint, LabelPurpose::Recovery});
}
inline std::optional<JobEnd> job_end_from(std::string_view text) {
    return from_word(text, {JobEnd::Completed, JobEnd::Aborted, JobEnd::Canceled, JobEnd::Unknown});
}

// The job ended without its label: aborted or canceled at the printer.
inline bool job_failed(JobEnd end) {
    return end == JobEnd::Aborted || end == JobEnd::Canceled;
}

// A copy's job came to its end at the printer (or was found gone from the print server).
struct CopyEndRecord {
    RecordTime time{};
    // The label request's key in this run; none for a copy of an earlier run, which the job
    // id alone names.
    LabelKey request{};
    // Which copy of the request (1-based; 0 when not known, as for an earlier run's).
    std::uint32_t copy = 0;
    JobId job_id{};
    JobEnd end = JobEnd::Completed;
    // Aborted or canceled: the job's state reasons, comma-separated.
    std::string reasons{};
};

// A copy the print server accepted waits at the printer, for `reason` ("printer out of
// labels"); told once per reason, for this run's copies only.
struct CopyWaitingRecord {
    RecordTime time{};
    LabelKey request{};
    JobId job_id{};
    std::string reason{};
};

// A job the print server holds for this station's user on its queue, as Get-Jobs lists it.
struct TakenJob {
    JobId job_id{};
    RecordTime created{};
    bool operator==(const TakenJob&) const = default;
};

// The scanner in use was unplugged (or its device node went away).
struct ScannerLostRecord {
    RecordTime time{};
    std::string device{};
};

}  // namespace pellion::models

// Which outcome plays which sound: the station's records, one table of cases.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sound/sound_recorder.hpp"

#include "station/recorder.hpp"
#include "support/run_task.hpp"

using namespace pellion;

namespace {

struct Heard : sound::SoundOutput {
    std::vector<Sound> sounds;
    void play(Sound sound) override { sounds.push_back(sound); }
};

struct RecordCase {
    std::string name;
    std::function<void(StationRecorder&)> record;
    std::optional<Sound> expected;
};

PairingRecord pairing(PairingOutcome outcome) {
    return {.outcome = outcome};
}

LabelRequestRecord labels(LabelPurpose purpose) {
    return {.purpose = purpose, .copies = 2};
}

}  // namespace

TEST(SoundRecorder, EachOutcomePlaysItsSound) {
    const std::vector<RecordCase> cases = {
        {"assembly's labels asked for",
         [](StationRecorder& r) { r.label_requested(labels(LabelPurpose::Assembly)); },
         Sound::Done},
        {"reported (done comes with the labels)",
         [](StationRecorder& r) { r.pairing_finished(pairing(PairingOutcome::Reported)); },
         std::nullopt},
        {"reprint", [](StationRecorder& r) { r.label_requested(labels(LabelPurpose::Reprint)); },
         std::nullopt},
        {"recovery", [](StationRecorder& r) { r.label_requested(labels(LabelPurpose::Recovery)); },
         std::nullopt},
        {"wrong product",
         [](StationRecorder& r) { r.pairing_finished(pairing(PairingOutcome::WrongProduct)); },
         Sound::Look},
        {"outdated battery",
         [](StationRecorder& r) { r.battery_scanned({.serial = "IB12C34567", .outdated = true}); },
         Sound::Look},
        {"good battery",
         [](StationRecorder& r) { r.battery_scanned({.serial = "JB12C34567", .outdated = false}); },
         std::nullopt},
        {"invalid barcode", [](StationRecorder& r) { r.invalid_scanned({.text = "hello"}); },
         Sound::Look},
        {"board mapped",
         [](StationRecorder& r) {
             r.board_scanned({.board = "12A34B56789", .product_serial = "R07ABCDEFGHIJ"});
         },
         std::nullopt},
        {"board not mapped",
         [](StationRecorder& r) {
             r.board_scanned({.board = "12A34B56789", .error = "Connecting: refused"});
         },
         Sound::Failure},
        {"refused report",
         [](StationRecorder& r) { r.pairing_finished(pairing(PairingOutcome::Refused)); },
         Sound::Failure},
        {"report not delivered",
         [](StationRecorder& r) { r.pairing_finished(pairing(PairingOutcome::NotDelivered)); },
         Sound::Failure},
        {"copy printed", [](StationRecorder& r) { r.copy_finished({.job_id = 7}); }, std::nullopt},
        {"copy failed", [](StationRecorder& r) { r.copy_finished({.error = "Printing: gone"}); },
         Sound::Failure},
        {"copy waiting at the printer",
         [](StationRecorder& r) {
             r.copy_waiting({.request = 1, .job_id = 7, .reason = "printer out of labels"});
         },
         Sound::Failure},
        {"copy printed at the printer",
         [](StationRecorder& r) { r.copy_ended({.request = 1, .job_id = 7}); }, std::nullopt},
        {"copy aborted at the printer",
         [](StationRecorder& r) {
             r.copy_ended({.request = 1, .job_id = 7, .end = JobEnd::Aborted});
         },
         Sound::Failure},
        {"copy of an earlier run aborted",
         [](StationRecorder& r) { r.copy_ended({.job_id = 7, .end = JobEnd::Canceled}); },
         std::nullopt},
        {"scanner unplugged", [](StationRecorder& r) { r.scanner_lost({}); }, Sound::Failure},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto heard = std::make_shared<Heard>();
        sound::SoundRecorder recorder(heard);
        c.record(recorder);
        if (c.expected) {
            EXPECT_EQ(heard->sounds, std::vector<Sound>{*c.expected});
        } else {
            EXPECT_TRUE(heard->sounds.empty());
        }
    }
}

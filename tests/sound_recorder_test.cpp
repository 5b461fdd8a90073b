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
    std::vector<models::Sound> sounds;
    void play(models::Sound sound) override { sounds.push_back(sound); }
};

struct RecordCase {
    std::string name;
    std::function<void(station::StationRecorder&)> record;
    std::optional<models::Sound> expected;
};

models::PairingRecord pairing(models::PairingOutcome outcome) {
    return {.outcome = outcome};
}

models::LabelRequestRecord labels(models::LabelPurpose purpose) {
    return {.purpose = purpose, .copies = 2};
}

}  // namespace

TEST(SoundRecorder, EachOutcomePlaysItsSound) {
    const std::vector<RecordCase> cases = {
        {"assembly's labels asked for",
         [](station::StationRecorder& r) {
             r.label_requested(labels(models::LabelPurpose::Assembly));
         },
         models::Sound::Done},
        {"reported (done comes with the labels)",
         [](station::StationRecorder& r) {
             r.pairing_finished(pairing(models::PairingOutcome::Reported));
         },
         std::nullopt},
        {"reprint",
         [](station::StationRecorder& r) {
             r.label_requested(labels(models::LabelPurpose::Reprint));
         },
         std::nullopt},
        {"recovery",
         [](station::StationRecorder& r) {
             r.label_requested(labels(models::LabelPurpose::Recovery));
         },
         std::nullopt},
        {"wrong product",
         [](station::StationRecorder& r) {
             r.pairing_finished(pairing(models::PairingOutcome::WrongProduct));
         },
         models::Sound::Look},
        {"outdated battery",
         [](station::StationRecorder& r) {
             r.battery_scanned({.serial = "IB12C34567", .outdated = true});
         },
         models::Sound::Look},
        {"good battery",
         [](station::StationRecorder& r) {
             r.battery_scanned({.serial = "JB12C34567", .outdated = false});
         },
         std::nullopt},
        {"invalid barcode",
         [](station::StationRecorder& r) { r.invalid_scanned({.text = "hello"}); },
         models::Sound::Look},
        {"board mapped",
         [](station::StationRecorder& r) {
             r.board_scanned({.board = "12A34B56789", .product_serial = "R07ABCDEFGHIJ"});
         },
         std::nullopt},
        {"board not mapped",
         [](station::StationRecorder& r) {
             r.board_scanned({.board = "12A34B56789", .error = "Connecting: refused"});
         },
         models::Sound::Failure},
        {"refused report",
         [](station::StationRecorder& r) {
             r.pairing_finished(pairing(models::PairingOutcome::Refused));
         },
         models::Sound::Failure},
        {"report not delivered",
         [](station::StationRecorder& r) {
             r.pairing_finished(pairing(models::PairingOutcome::NotDelivered));
         },
         models::Sound::Failure},
        {"copy printed",
         [](station::StationRecorder& r) { r.copy_finished({.job_id = models::JobId{7}}); },
         std::nullopt},
        {"copy failed",
         [](station::StationRecorder& r) { r.copy_finished({.error = "Printing: gone"}); },
         models::Sound::Failure},
        {"copy waiting at the printer",
         [](station::StationRecorder& r) {
             r.copy_waiting({.request = models::LabelKey{1},
                             .job_id = models::JobId{7},
                             .reason = "printer out of labels"});
         },
         models::Sound::Failure},
        {"copy printed at the printer",
         [](station::StationRecorder& r) {
             r.copy_ended({.request = models::LabelKey{1}, .job_id = models::JobId{7}});
         },
         std::nullopt},
        {"copy aborted at the printer",
         [](station::StationRecorder& r) {
             r.copy_ended({.request = models::LabelKey{1},
                           .job_id = models::JobId{7},
                           .end = models::JobEnd::Aborted});
         },
         models::Sound::Failure},
        {"copy of an earlier run aborted",
         [](station::StationRecorder& r) {
             r.copy_ended({.job_id = models::JobId{7}, .end = models::JobEnd::Canceled});
         },
         std::nullopt},
        {"scanner unplugged", [](station::StationRecorder& r) { r.scanner_lost({}); },
         models::Sound::Failure},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto heard = std::make_shared<Heard>();
        sound::SoundRecorder recorder(heard);
        c.record(recorder);
        if (c.expected) {
            EXPECT_EQ(heard->sounds, std::vector<models::Sound>{*c.expected});
        } else {
            EXPECT_TRUE(heard->sounds.empty());
        }
    }
}

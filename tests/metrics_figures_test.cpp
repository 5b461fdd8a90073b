// The station's figures as text: what each update shows, the peers' states against the health
// line, and the whole text as promtool, Prometheus's own checker, reads it.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics_recorder.hpp"
#include "metrics/station_metrics.hpp"

#include "support/node_exporter.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace pellion::metrics {
namespace {

using namespace std::chrono_literals;
using pellion::testing::sample;

// Checks the station's figures by recording events and then reading single series out of the
// rendered text, so names, labels and values are tested as a scraper would see them. The fixture
// supplies a StationMetrics with a clock the test can move, and helpers that look up a series or
// find the one state a peer shows. The later tests cover the product words and the recorder, which
// turns the tasks' results into calls on the same metrics. This fixed start makes the expected
// time stamps exact.
const auto kStart = std::chrono::system_clock::time_point(1'700'000'000s);

struct Fixture : ::testing::Test {
    // Declared before metrics because members are initialised in this order and the clock passed
    // to metrics reads this field. A test moves time by adding to it.
    std::chrono::system_clock::time_point now = kStart;
    StationMetrics metrics{"9.8.7", [this] { return now; }};

    // Renders the text anew at each call, so it reflects whatever was recorded just before. A
    // missing series fails the test and yields -1, a value no test here expects, so the caller's
    // comparison fails too instead of reading an empty optional.
    double value(const std::string& series) {
        auto v = sample(metrics.text(), series);
        EXPECT_TRUE(v) << series << " missing in\n" << metrics.text();
        return v.value_or(-1);
    }
    std::string peer(const std::string& peer, const std::string& state) {
        return "pellion_peer_state{peer=\"" + peer + "\",state=\"" + state + "\"}";
    }
    // The one state word each peer shows 1 for, checking that every other word shows 0.
    std::string shown_state(const std::string& name) {
        // Stays empty until a word shows 1. If none does, the empty result fails the caller's
        // comparison; if a second one does, the check in the loop reports it.
        std::string shown;
        // Has two words more than the states tried below, refusing and not_answering, so those
        // must be present and 0 throughout. A state that gains a new word needs it here, or the
        // check that the others are 0 will not cover it.
        for (const char* word : {"ready", "missing", "failing", "offline", "unreachable",
                                 "refusing", "not_answering", "out_of_labels", "jammed",
                                 "cover_open", "fault", "warning", "unknown", "bad_setting"}) {
            const double v = value(peer(name, word));
            // Comparing doubles exactly is fine here, since 0 and 1 have exact representations.
            EXPECT_TRUE(v == 0 || v == 1) << name << " " << word << " = " << v;
            if (v == 1) {
                EXPECT_EQ(shown, "") << name << " shows two states";
                shown = word;
            }
        }
        return shown;
    }
};

using MetricsFigures = Fixture;

TEST_F(MetricsFigures, AnAssemblyShowsInItsCountersHistogramsAndLastTime) {
    EXPECT_EQ(value("pellion_build_info{version=\"9.8.7\"}"), 1);
    EXPECT_EQ(value("pellion_start_time_seconds"), 1'700'000'000);
    EXPECT_EQ(value("pellion_up"), 1);
    // Every series a rate or an alert looks for is there from the start.
    EXPECT_EQ(value("pellion_assemblies_total{outcome=\"reported\",product=\"k_model_3\"}"), 0);
    EXPECT_EQ(value("pellion_scans_total{kind=\"invalid\"}"), 0);
    EXPECT_EQ(value("pellion_sounds_total{sound=\"failure\"}"), 0);
    EXPECT_EQ(value("pellion_last_assembly_time_seconds"), 1'700'000'000);

    now += 90s;
    metrics.scan(ScanKind::Board);
    metrics.scan(ScanKind::Battery);
    metrics.scan(ScanKind::Invalid);
    metrics.assembly(models::ProductId::ring(7), AssemblyOutcome::Reported, 0.0004s);
    metrics.copy_sent(0.006s);
    metrics.copy_sent(2.0s);
    metrics.copy_sent(75.0s);
    metrics.label_ended(LabelOutcome::Printed, true);
    metrics.label_ended(LabelOutcome::Printed, true);
    metrics.label_ended(LabelOutcome::Failed, false);
    metrics.reprint();
    metrics.sound(models::Sound::Done);
    metrics.sound(models::Sound::Look);
    metrics.sound(models::Sound::Look);
    now += 10s;
    metrics.assembly(models::ProductId::k(0), AssemblyOutcome::WrongProduct);
    metrics.assembly(std::nullopt, AssemblyOutcome::Refused, 0.2s);

    for (const char* kind : {"board", "battery", "invalid"})
        EXPECT_EQ(value(std::string("pellion_scans_total{kind=\"") + kind + "\"}"), 1) << kind;
    EXPECT_EQ(value("pellion_assemblies_total{outcome=\"reported\",product=\"ring_7\"}"), 1);
    EXPECT_EQ(value("pellion_assemblies_total{outcome=\"wrong_product\",product=\"k_model_1\"}"),
              1);
    EXPECT_EQ(value("pellion_assemblies_total{outcome=\"refused\",product=\"none\"}"), 1);
    EXPECT_EQ(value("pellion_labels_total{outcome=\"printed\"}"), 2);
    EXPECT_EQ(value("pellion_labels_total{outcome=\"failed\"}"), 1);
    EXPECT_EQ(value("pellion_reprints_total"), 1);
    EXPECT_EQ(value("pellion_sounds_total{sound=\"done\"}"), 1);
    EXPECT_EQ(value("pellion_sounds_total{sound=\"look\"}"), 2);
    EXPECT_EQ(value("pellion_sounds_total{sound=\"failure\"}"), 0);
    // Only a reported assembly moves the last assembly's time.
    EXPECT_EQ(value("pellion_last_assembly_time_seconds"), 1'700'000'090);

    // Buckets from 1 ms to 60 s: 0.4 ms lands in the first, 75 s only in +Inf.
    EXPECT_EQ(value("pellion_report_duration_seconds_bucket{le=\"0.001\"}"), 1);
    EXPECT_EQ(value("pellion_report_duration_seconds_bucket{le=\"0.25\"}"), 2);
    EXPECT_EQ(value("pellion_report_duration_seconds_count"), 2);
    EXPECT_DOUBLE_EQ(value("pellion_report_duration_seconds_sum"), 0.2004);
    EXPECT_EQ(value("pellion_print_copy_duration_seconds_bucket{le=\"0.01\"}"), 1);
    EXPECT_EQ(value("pellion_print_copy_duration_seconds_bucket{le=\"60\"}"), 2);
    EXPECT_EQ(value("pellion_print_copy_duration_seconds_bucket{le=\"+Inf\"}"), 3);
}

TEST_F(MetricsFigures, PromtoolFindsNoProblemAndNoSampleCarriesATimestamp) {
    metrics.scan(ScanKind::Board);
    metrics.assembly(models::ProductId::ring(14), AssemblyOutcome::NotDelivered, 10.5s);
    metrics.copy_sent(0.3s);
    metrics.label_taken();
    models::StationHealth health;
    health.printer.state = models::PeerState::Offline;
    metrics.set_health(health);
    pellion::testing::TempDir dir;
    const std::string text = metrics.text();
    std::ofstream(dir / "pellion.prom") << text;

    auto checked = pellion::testing::run("promtool check metrics < " +
                                         pellion::testing::quote((dir / "pellion.prom").string()));
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, "");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // A name with labels, one space and the value: a timestamp would be a third field.
        const auto labels_end = line.rfind('}');
        const auto value_start = line.find(' ', labels_end == std::string::npos ? 0 : labels_end);
        EXPECT_EQ(line.find(' ', value_start + 1), std::string::npos) << line;
    }
}

// Each state of the health line, seen on every peer, shows as its own word.
TEST_F(MetricsFigures, PeerStatesShowWhatTheHealthLineShows) {
    struct Case {
        models::PeerState state;
        const char* word;
    };
    const std::vector<Case> cases{
        {models::PeerState::Unknown, "unknown"},
        {models::PeerState::Ready, "ready"},
        {models::PeerState::Missing, "missing"},
        {models::PeerState::Failing, "failing"},
        {models::PeerState::Offline, "offline"},
        {models::PeerState::Unreachable, "unreachable"},
        {models::PeerState::OutOfLabels, "out_of_labels"},
        {models::PeerState::Jammed, "jammed"},
        {models::PeerState::CoverOpen, "cover_open"},
        {models::PeerState::Fault, "fault"},
        {models::PeerState::Warning, "warning"},
        {models::PeerState::BadSetting, "bad_setting"},
    };
    for (const auto& c : cases) {
        models::StationHealth health;
        health.scanner.state = c.state;
        health.printer.state = c.state;
        health.companion.state = c.state;
        metrics.set_health(health);
        for (const char* name : {"scanner", "printer", "companion"})
            EXPECT_EQ(shown_state(name), c.word) << name;
    }

    models::StationHealth mixed;
    mixed.scanner.state = models::PeerState::Missing;
    mixed.printer.state = models::PeerState::Ready;
    mixed.companion.state = models::PeerState::Unreachable;
    metrics.set_health(mixed);
    EXPECT_EQ(shown_state("scanner"), "missing");
    EXPECT_EQ(shown_state("printer"), "ready");
    EXPECT_EQ(shown_state("companion"), "unreachable");
}

TEST_F(MetricsFigures, OnlyAStateChangeCountsAsAChangeOfTheHealth) {
    models::StationHealth health;
    health.printer.state = models::PeerState::Failing;
    health.printer.error = "Printing barcode: connection refused";
    auto before = metrics.changes();
    metrics.set_health(health);
    EXPECT_GT(metrics.changes(), before);

    before = metrics.changes();
    health.printer.error = "Printing barcode: timed out";
    health.printer.error_time = kStart;
    metrics.set_health(health);
    EXPECT_EQ(metrics.changes(), before) << "a new error text is no new state";

    metrics.reprint();
    EXPECT_GT(metrics.changes(), before);
}

TEST_F(MetricsFigures, StoppingShowsEveryPeerUnknownAndUpZeroAndKeepsTheCounts) {
    models::StationHealth health;
    health.scanner.state = models::PeerState::Ready;
    health.printer.state = models::PeerState::Offline;
    health.companion.state = models::PeerState::Ready;
    metrics.set_health(health);
    metrics.assembly(models::ProductId::ring(5), AssemblyOutcome::Reported, 0.01s);

    const auto before = metrics.changes();
    metrics.stop();
    EXPECT_GT(metrics.changes(), before);
    EXPECT_EQ(value("pellion_up"), 0);
    for (const char* name : {"scanner", "printer", "companion"})
        EXPECT_EQ(shown_state(name), "unknown") << name;
    EXPECT_EQ(value("pellion_assemblies_total{outcome=\"reported\",product=\"ring_5\"}"), 1);

    // A report that arrives after the stop does not bring a state back.
    metrics.set_health(health);
    EXPECT_EQ(shown_state("printer"), "unknown");
}

// A ring keeps its number in the word, while a k index is raised by one: k(2) gives k_model_3.
// These words are label values, so changing one starts a new series.
TEST(MetricsProductWords, EveryProductHasTheLabelOfItsCode) {
    EXPECT_EQ(product_word(models::ProductId::ring(4)), "ring_4");
    EXPECT_EQ(product_word(models::ProductId::ring(14)), "ring_14");
    EXPECT_EQ(product_word(models::ProductId::k(0)), "k_model_1");
    EXPECT_EQ(product_word(models::ProductId::k(2)), "k_model_3");
    EXPECT_EQ(product_word(std::nullopt), "none");
}

// What the tasks record lands in the series of its outcome; a wrong product sent no report, so
// it adds no report time.
TEST(MetricsRecorderCounts, EachPairingOutcomeAndCopyLandsInItsOwnSeries) {
    auto figures = std::make_shared<StationMetrics>();
    MetricsRecorder recorder(figures);
    const std::vector<std::pair<models::PairingOutcome, const char*>> outcomes{
        {models::PairingOutcome::Reported, "reported"},
        {models::PairingOutcome::Refused, "refused"},
        {models::PairingOutcome::NotDelivered, "not_delivered"},
        {models::PairingOutcome::WrongProduct, "wrong_product"},
    };
    for (const auto& [outcome, word] : outcomes) {
        recorder.pairing_finished({.selected = models::ProductId::ring(9),
                                   .outcome = outcome,
                                   .report_duration = std::chrono::milliseconds(30)});
    }
    recorder.copy_finished({.job_id = models::JobId{7}, .duration = std::chrono::milliseconds(8)});
    recorder.copy_ended({.request = models::LabelKey{1},
                         .job_id = models::JobId{7},
                         .end = models::JobEnd::Completed});
    recorder.copy_finished({.error = "Printing barcode: refused", .duration = 61s});
    recorder.battery_scanned({});

    const std::string text = figures->text();
    for (const auto& [outcome, word] : outcomes) {
        EXPECT_EQ(sample(text, std::string("pellion_assemblies_total{outcome=\"") + word +
                                   "\",product=\"ring_9\"}"),
                  1)
            << word;
    }
    EXPECT_EQ(sample(text, "pellion_report_duration_seconds_count"), 3);
    EXPECT_EQ(sample(text, "pellion_report_duration_seconds_bucket{le=\"0.05\"}"), 3);
    EXPECT_EQ(sample(text, "pellion_labels_total{outcome=\"printed\"}"), 1);
    EXPECT_EQ(sample(text, "pellion_labels_total{outcome=\"failed\"}"), 1);
    EXPECT_EQ(sample(text, "pellion_print_copy_duration_seconds_bucket{le=\"0.01\"}"), 1);
    EXPECT_EQ(sample(text, "pellion_print_copy_duration_seconds_bucket{le=\"60\"}"), 1);
    EXPECT_EQ(sample(text, "pellion_scans_total{kind=\"battery\"}"), 1);
}

// A copy counts once, by its end at the printer: printed when its job completed; failed when
// the print server refused it, had no job for it after its answer was lost, or the printer
// aborted or canceled it. Until its job ends a copy the print server took is waiting; a job
// the print server forgot leaves the waiting without counting either way, and an earlier
// run's job ending now was never waiting here.
TEST(MetricsRecorderCounts, ACopyCountsByItsEndAtThePrinter) {
    using models::JobEnd;
    struct Step {
        std::optional<models::CopyRecord> copy{};
        std::optional<models::CopyCheckedRecord> checked{};
        std::optional<models::CopyEndRecord> end{};
    };
    auto taken = [](int job) {
        return Step{.copy = models::CopyRecord{.job_id = models::JobId{job}}};
    };
    auto ended = [](int job, JobEnd end) {
        return Step{.end = models::CopyEndRecord{
                        .request = models::LabelKey{1}, .job_id = models::JobId{job}, .end = end}};
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        double printed, failed, waiting;
    };
    const std::vector<Case> cases = {
        {"taken, not ended", {taken(1), taken(2)}, 0, 0, 2},
        {"both completed",
         {taken(1), taken(2), ended(1, JobEnd::Completed), ended(2, JobEnd::Completed)},
         2,
         0,
         0},
        {"both aborted or canceled",
         {taken(1), taken(2), ended(1, JobEnd::Aborted), ended(2, JobEnd::Canceled)},
         0,
         2,
         0},
        {"refused", {Step{.copy = models::CopyRecord{.error = "refused"}}}, 0, 1, 0},
        {"answer lost, not yet checked",
         {Step{.copy = models::CopyRecord{.error = "lost", .maybe_taken = true}}},
         0,
         0,
         0},
        {"answer lost, the job found and completed",
         {Step{.copy = models::CopyRecord{.error = "lost", .maybe_taken = true}},
          Step{.checked = models::CopyCheckedRecord{.job_id = models::JobId{5}}},
          ended(5, JobEnd::Completed)},
         1,
         0,
         0},
        {"answer lost, no job found",
         {Step{.copy = models::CopyRecord{.error = "lost", .maybe_taken = true}},
          Step{.checked = models::CopyCheckedRecord{.job_id = std::nullopt}}},
         0,
         1,
         0},
        {"forgotten by the print server", {taken(3), ended(3, JobEnd::Unknown)}, 0, 0, 0},
        {"an earlier run's jobs",
         {ended(8, JobEnd::Completed), ended(9, JobEnd::Aborted)},
         1,
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto figures = std::make_shared<StationMetrics>();
        MetricsRecorder recorder(figures);
        for (const Step& step : c.steps) {
            if (step.copy) recorder.copy_finished(*step.copy);
            if (step.checked) recorder.copy_checked(*step.checked);
            if (step.end) recorder.copy_ended(*step.end);
        }
        const std::string text = figures->text();
        EXPECT_EQ(sample(text, "pellion_labels_total{outcome=\"printed\"}"), c.printed);
        EXPECT_EQ(sample(text, "pellion_labels_total{outcome=\"failed\"}"), c.failed);
        EXPECT_EQ(sample(text, "pellion_labels_waiting"), c.waiting);
    }
}

}  // namespace
}  // namespace pellion::metrics

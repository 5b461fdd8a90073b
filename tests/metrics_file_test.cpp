// The figures' file in the node exporter's textfile folder: when it is written, that it is
// replaced whole, what a folder that is missing, not writable or full does, and a real node
// exporter serving what the station wrote.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics_file.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/node_exporter.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace pellion::metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellion::testing::LogCapture;
using pellion::testing::sample;
using pellion::testing::TempDir;

const auto kT0 = std::chrono::steady_clock::time_point(1000s);

// A private mount namespace for this test process: tmpfs mounts made in it need no cleanup.
bool private_mounts() {
    static const bool ok = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
}

// Files under the writer's temporary names in `folder`.
int temporaries(const fs::path& folder) {
    int found = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        found += it->path().filename().string().starts_with("pellion.prom.tmp");
    return found;
}

struct Fixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<StationMetrics> metrics = std::make_shared<StationMetrics>();
    fs::path prom() const { return dir / "pellion.prom"; }
};

using MetricsFileWrites = Fixture;

// Each step: a change of the figures or none, the time since the first write, whether the file
// is written then.
TEST_F(MetricsFileWrites, WritesAChangeAtMostOnceASecondAndTheFileAtLeastEvery15Seconds) {
    struct Step {
        std::chrono::milliseconds at;
        bool change;
        bool written;
    };
    const std::vector<Step> steps{
        {0ms, false, true},       // the first tick writes at once
        {250ms, false, false},    // nothing new
        {500ms, true, false},     // a change, but the last write is not a second old
        {750ms, false, false},    //
        {1000ms, false, true},    // the change, a second after the last write
        {1250ms, true, false},    //
        {2000ms, false, true},    //
        {16750ms, false, false},  // no change: waits for the 15 s
        {17000ms, false, true},   // 15 s after the last write, with nothing new
        {17250ms, true, false},   //
        {18250ms, true, true},    // several changes, one write
    };
    MetricsFile file(metrics, dir.path(), "op");
    for (const auto& step : steps) {
        if (step.change) metrics->scan(ScanKind::Board);
        EXPECT_EQ(file.tick(kT0 + step.at), step.written) << "at " << step.at.count() << " ms";
    }
}

TEST_F(MetricsFileWrites, ReplacesTheFileWholeReadableByTheExporterWhateverTheUmask) {
    MetricsFile file(metrics, dir.path(), "op");
    const mode_t old_umask = ::umask(077);
    ASSERT_TRUE(file.tick(kT0));
    metrics->reprint();
    ASSERT_TRUE(file.tick(kT0 + 1s));
    ::umask(old_umask);

    struct stat st {};
    ASSERT_EQ(::stat(prom().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(pellion::testing::read_file(prom()), metrics->text());
    // Only the file itself: the temporary one is gone, renamed over it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"pellion.prom"});
}

TEST_F(MetricsFileWrites, FinishWritesOnceMoreAtOnceWithEveryPeerUnknownAndUpZero) {
    MetricsFile file(metrics, dir.path(), "op");
    models::StationHealth health;
    health.printer.state = models::PeerState::Ready;
    metrics->set_health(health);
    ASSERT_TRUE(file.tick(kT0));
    file.finish();
    const std::string text = pellion::testing::read_file(prom());
    EXPECT_EQ(sample(text, "pellion_up"), 0);
    EXPECT_EQ(sample(text, "pellion_peer_state{peer=\"printer\",state=\"unknown\"}"), 1);
    EXPECT_EQ(sample(text, "pellion_peer_state{peer=\"printer\",state=\"ready\"}"), 0);
}

TEST(MetricsFolder, WithoutAFolderNothingIsWritten) {
    LogCapture log;
    MetricsFile file(std::make_shared<StationMetrics>(), std::nullopt, "op");
    EXPECT_FALSE(file.enabled());
    EXPECT_FALSE(file.tick(kT0));
    file.finish();
    EXPECT_EQ(log->count_containing("INFO|pellion::metrics|"), 0u);
}

// A folder the station cannot use turns the figures off with one line that says how to turn
// them on; a full disk is retried, and the file written before stays whole meanwhile.
TEST(MetricsFolder, FaultsTurnTheFiguresOffOrAreRetried) {
    struct Case {
        const char* name;
        // Makes the fault in `base`; returns the folder to give the writer.
        std::function<fs::path(const TempDir& base)> make;
        bool turned_off;
    };
    const std::vector<Case> cases{
        {"missing", [](const TempDir& base) { return base / "no-such-folder"; }, true},
        {"a file, not a folder", [](const TempDir& base) { return base.touch("plain-file"); },
         true},
        {"not writable",
         [](const TempDir& base) {
             const fs::path folder = base / "read-only";
             fs::create_directory(folder);
             if (::geteuid() != 0) {
                 fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
             } else if (!private_mounts() ||
                        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
                 return fs::path();
             }
             return folder;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const fs::path folder = c.make(base);
        if (folder.empty()) {
            ADD_FAILURE() << "could not make the fault (needs root for a read-only mount)";
            continue;
        }
        LogCapture log;
        auto metrics = std::make_shared<StationMetrics>();
        MetricsFile file(metrics, folder, "stand-in-operator");
        EXPECT_FALSE(file.tick(kT0));
        EXPECT_EQ(file.enabled(), !c.turned_off);
        metrics->scan(ScanKind::Board);
        EXPECT_FALSE(file.tick(kT0 + 20s));
        file.finish();
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1u) << "one line, then silence";
        EXPECT_EQ(
            lines[0].rfind("INFO|pellion::metrics|Fleet metrics off: Writing fleet metrics to " +
                               (folder / "pellion.prom").string(),
                           0),
            0u)
            << lines[0];
        EXPECT_NE(lines[0].find("run 'sudo pellion-setup-metrics stand-in-operator'"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("PELLION_METRICS_DIR"), std::string::npos) << lines[0];
        std::error_code ec;
        EXPECT_FALSE(fs::exists(folder / "pellion.prom", ec));
        EXPECT_EQ(temporaries(folder), 0);
    }
}

TEST(MetricsFolder, AFullDiskIsLoggedOnceRetriedAndLeavesTheLastFileWhole) {
    if (!private_mounts()) GTEST_SKIP() << "needs root for a small tmpfs";
    TempDir base;
    const fs::path folder = base / "small";
    fs::create_directory(folder);
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0);
    LogCapture log;
    auto metrics = std::make_shared<StationMetrics>();
    MetricsFile file(metrics, folder, "op");
    ASSERT_TRUE(file.tick(kT0));
    const std::string written = pellion::testing::read_file(folder / "pellion.prom");

    // Fill what is left.
    {
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    metrics->scan(ScanKind::Battery);
    EXPECT_FALSE(file.tick(kT0 + 1s));
    metrics->scan(ScanKind::Battery);
    EXPECT_FALSE(file.tick(kT0 + 2s));
    EXPECT_TRUE(file.enabled()) << "a full disk is no reason to give up";
    EXPECT_EQ(pellion::testing::read_file(folder / "pellion.prom"), written);
    EXPECT_EQ(temporaries(folder), 0) << "the failed write left nothing behind";
    EXPECT_EQ(log->count_containing("WARN|pellion::metrics|Writing fleet metrics to "), 1u);
    EXPECT_EQ(log->count_containing("No space left on device"), 1u);

    fs::remove(folder / "filler");
    EXPECT_TRUE(file.tick(kT0 + 3s));
    EXPECT_EQ(sample(pellion::testing::read_file(folder / "pellion.prom"),
                     "pellion_scans_total{kind=\"battery\"}"),
              2);
}

// What the plant's Prometheus gets: the exporter serves the station's figures beside its own,
// reads the file without an error, and sees the station close.
TEST(MetricsNodeExporter, ServesTheFiguresTheStationWrote) {
    TempDir folder, output;
    auto metrics = std::make_shared<StationMetrics>();
    MetricsFile file(metrics, folder.path(), "op");
    pellion::testing::NodeExporter exporter(folder.path(), output.path());

    models::StationHealth health;
    health.scanner.state = models::PeerState::Ready;
    health.printer.state = models::PeerState::Offline;
    health.companion.state = models::PeerState::Ready;
    metrics->set_health(health);
    metrics->scan(ScanKind::Board);
    metrics->scan(ScanKind::Battery);
    metrics->assembly(models::ProductId::ring(7), AssemblyOutcome::Reported, 0.003s);
    metrics->copy_sent(0.02s);
    metrics->copy_sent(0.03s);
    metrics->label_ended(LabelOutcome::Printed, false);
    metrics->label_ended(LabelOutcome::Printed, false);
    ASSERT_TRUE(file.tick(kT0));

    const std::string served = exporter.scrape();
    EXPECT_EQ(sample(served, "node_textfile_scrape_error"), 0) << served;
    EXPECT_EQ(sample(served, "pellion_assemblies_total{outcome=\"reported\",product=\"ring_7\"}"),
              1);
    EXPECT_EQ(sample(served, "pellion_scans_total{kind=\"battery\"}"), 1);
    EXPECT_EQ(sample(served, "pellion_labels_total{outcome=\"printed\"}"), 2);
    EXPECT_EQ(sample(served, "pellion_peer_state{peer=\"printer\",state=\"offline\"}"), 1);
    EXPECT_EQ(sample(served, "pellion_peer_state{peer=\"scanner\",state=\"ready\"}"), 1);
    EXPECT_EQ(sample(served, "pellion_report_duration_seconds_bucket{le=\"0.005\"}"), 1);
    EXPECT_EQ(sample(served, "pellion_print_copy_duration_seconds_count"), 2);
    EXPECT_EQ(sample(served, "pellion_up"), 1);
    EXPECT_TRUE(sample(
        served, "node_textfile_mtime_seconds{file=\"" + (folder / "pellion.prom").string() + "\"}"))
        << served;

    file.finish();
    const std::string closed = exporter.scrape();
    EXPECT_EQ(sample(closed, "node_textfile_scrape_error"), 0);
    EXPECT_EQ(sample(closed, "pellion_up"), 0);
    EXPECT_EQ(sample(closed, "pellion_peer_state{peer=\"printer\",state=\"unknown\"}"), 1);
    EXPECT_EQ(sample(closed, "pellion_assemblies_total{outcome=\"reported\",product=\"ring_7\"}"),
              1);
}

}  // namespace
}  // namespace pellion::metrics

// The figures' roll-out: the set-up script in a test root, with the system's `nobody` standing
// in for the operator's account (what it may write afterwards, what the script refuses), and the
// README's alert rules as Prometheus's own promtool checks and evaluates them.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using pellion::testing::quote;
using pellion::testing::run;
using pellion::testing::TempDir;

const std::string kScript = std::string(PELLION_SOURCE_DIR) + "/deploy/pellion-setup-metrics";
constexpr const char* kFolder = "/var/lib/prometheus/node-exporter";

// A root the stand-in operator can walk into (a fresh temporary folder is its owner's alone).
struct TestRoot {
    TempDir dir;
    TestRoot() { fs::permissions(dir.path(), fs::perms(0755)); }
    fs::path folder() const { return dir.path().string() + kFolder; }
    std::string setup(const std::string& arguments) const {
        return kScript + " --root " + quote(dir.path().string()) + " " + arguments;
    }
};

// Runs `command` in a shell as `user`.
pellion::testing::Command run_as(const std::string& user, const std::string& command) {
    return run("runuser -u " + user + " -- sh -c " + quote(command));
}

TEST(SetupMetrics, GivesTheOperatorTheFolderAndNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "the script needs root";
    TestRoot root;
    for (int i = 0; i < 2; ++i) {
        auto done = run(root.setup("nobody"));
        ASSERT_EQ(done.status, 0) << done.out;
        EXPECT_NE(done.out.find("nobody may now write the station's figures to " +
                                std::string(kFolder) + "/pellion.prom"),
                  std::string::npos)
            << done.out;
        // Made on the first run only, as the exporter's package makes it.
        EXPECT_EQ(done.out.find("Created " + std::string(kFolder)) != std::string::npos, i == 0)
            << done.out;
    }
    struct stat st {};
    ASSERT_EQ(::stat(root.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0775u) << "group bits show the ACL mask";
    auto acl = run("getfacl -p --omit-header " + quote(root.folder().string()));
    // One entry for the operator; the folder's group and everyone else still only read.
    EXPECT_EQ(acl.out, "user::rwx\nuser:nobody:rwx\ngroup::r-x\nmask::rwx\nother::r-x\n\n");

    // The station's way of writing: a temporary file, then a rename over the last one.
    const std::string file = root.folder().string() + "/pellion.prom";
    for (int i = 0; i < 2; ++i) {
        auto wrote = run_as("nobody", "echo pellion_up 1 > " + quote(file + ".tmp") + " && mv " +
                                          quote(file + ".tmp") + " " + quote(file));
        EXPECT_EQ(wrote.status, 0) << wrote.out;
    }
    auto other = run_as("daemon", "touch " + quote(root.folder().string() + "/other.prom"));
    EXPECT_NE(other.status, 0) << "only the named account was given the folder";
}

TEST(SetupMetrics, RefusesWhatItCannotOrMustNotDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "the script needs root";
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        const char* says;
    };
    const std::vector<Case> cases{
        {"no operator", "", 2, "Usage: pellion-setup-metrics"},
        {"two operators", "nobody daemon", 2, "one operator account only"},
        {"no such account", "no-such-operator", 1, "No such user: 'no-such-operator'"},
        {"a name that adds an entry", quote("nobody,u:daemon:rwx"), 2, "not an account name"},
        {"a relative folder", "--dir var/lib nobody", 2, "must be an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot root;
        auto refused = run(root.setup(c.arguments));
        EXPECT_EQ(refused.status, c.status) << refused.out;
        EXPECT_NE(refused.out.find(c.says), std::string::npos) << refused.out;
        EXPECT_FALSE(fs::exists(root.folder()));
    }

    // Not root: the script says how to run it.
    TestRoot root;
    auto as_user = run_as("nobody", root.setup("nobody"));
    EXPECT_EQ(as_user.status, 1) << as_user.out;
    EXPECT_NE(as_user.out.find("must run as root: sudo pellion-setup-metrics nobody"),
              std::string::npos)
        << as_user.out;

    // A link in place of the folder is not followed to what it points at.
    TestRoot linked;
    const fs::path elsewhere = linked.dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(linked.folder().parent_path());
    fs::create_directory_symlink(elsewhere, linked.folder());
    auto link = run(linked.setup("nobody"));
    EXPECT_EQ(link.status, 1) << link.out;
    EXPECT_NE(link.out.find("is a symbolic link"), std::string::npos) << link.out;
    auto acl = run("getfacl -p --omit-header " + quote(elsewhere.string()));
    EXPECT_EQ(acl.out.find("nobody"), std::string::npos) << acl.out;
}

// Series as the node exporter serves them from two stations, st1 running and st2 closed, and
// the alerts each rule must raise at each time (06:00 to 22:00 UTC is the shift).
constexpr const char* kAlertTests = R"(rule_files:
  - rules.yml
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'pellion_peer_state{peer="printer",state="ready",instance="st1",job="node"}'
        values: '1 1 0 0 0 0 0 1 1'
      - series: 'pellion_up{instance="st1",job="node"}'
        values: '1+0x20'
      - series: 'pellion_peer_state{peer="printer",state="ready",instance="st2",job="node"}'
        values: '0+0x20'
      - series: 'pellion_up{instance="st2",job="node"}'
        values: '0+0x20'
    alert_rule_test:
      - eval_time: 3m
        alertname: PellionPrinterNotReady
      - eval_time: 4m
        alertname: PellionPrinterNotReady
        exp_alerts:
          - exp_labels: {peer: printer, state: ready, instance: st1, job: node}
            exp_annotations:
              summary: "st1: label printer not ready for 2 minutes"
      - eval_time: 8m
        alertname: PellionPrinterNotReady
  - interval: 1m
    input_series:
      - series: 'pellion_last_assembly_time_seconds{instance="st1",job="node"}'
        values: '21600+0x1400'
      - series: 'pellion_up{instance="st1",job="node"}'
        values: '1+0x1400'
      - series: 'pellion_last_assembly_time_seconds{instance="st2",job="node"}'
        values: '21600+0x1400'
      - series: 'pellion_up{instance="st2",job="node"}'
        values: '0+0x1400'
    alert_rule_test:
      - eval_time: 6h29m
        alertname: PellionNoAssembly
      - eval_time: 6h31m
        alertname: PellionNoAssembly
        exp_alerts:
          - exp_labels: {instance: st1, job: node}
            exp_annotations:
              summary: "st1: no assembly for 30 minutes"
      - eval_time: 22h30m
        alertname: PellionNoAssembly
  - interval: 1m
    input_series:
      - series: 'pellion_plant_oldest_waiting_seconds{instance="st1",job="node"}'
        values: '3000+60x20'
      - series: 'pellion_up{instance="st1",job="node"}'
        values: '1+0x20'
      - series: 'pellion_plant_oldest_waiting_seconds{instance="st2",job="node"}'
        values: '5000+60x20'
      - series: 'pellion_up{instance="st2",job="node"}'
        values: '0+0x20'
    alert_rule_test:
      - eval_time: 10m
        alertname: PellionPlantRecordBehind
      - eval_time: 11m
        alertname: PellionPlantRecordBehind
        exp_alerts:
          - exp_labels: {instance: st1, job: node}
            exp_annotations:
              summary: "st1: plant record more than an hour behind"
)";

TEST(MetricsAlerts, TheReadmeRulesPassPromtoolAndFireWhenTheyShould) {
    const std::string readme =
        pellion::testing::read_file(fs::path(PELLION_SOURCE_DIR) / "README.md");
    // The first yaml block that holds the rules, fence to fence.
    const std::string fence = "```yaml\ngroups:";
    const auto begin = readme.find(fence);
    ASSERT_NE(begin, std::string::npos) << "no alert rules in the README";
    const auto body = begin + fence.size() - std::string("groups:").size();
    const auto end = readme.find("```", body);
    ASSERT_NE(end, std::string::npos) << "the README's alert rules are not closed";
    TempDir dir;
    pellion::testing::write_file(dir / "rules.yml", readme.substr(body, end - body));
    pellion::testing::write_file(dir / "tests.yml", kAlertTests);

    auto checked = run("promtool check rules " + quote((dir / "rules.yml").string()));
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("SUCCESS: 3 rules found"), std::string::npos) << checked.out;
    auto evaluated = run("cd " + quote(dir.path().string()) + " && promtool test rules tests.yml");
    EXPECT_EQ(evaluated.status, 0) << evaluated.out;
}

}  // namespace

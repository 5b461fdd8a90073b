// Labels never depend on a file in the temporary folder: the station prints the document it
// made, and a label file it cannot write safely (another user's, a link, a full folder) is one
// warning in the log, not a failed label. The real background runtime against a private print
// server.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/private_cupsd.hpp"
#include "support/shell.hpp"
#include "support/station_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

constexpr const char* kLabelName = "orvit_pcb_serial_barcode.pdf";
const std::string kSerial = "R07ABCDEFGHIJ";

// A tmpfs of 16 KiB mounted on `dir` and filled to the last byte, unmounted at the end.
class FullFolder {
  public:
    explicit FullFolder(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k") == 0;
        if (!mounted_) return;
        std::ofstream fill(dir_ / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 16 && fill; ++i) fill.write(block.data(), block.size());
    }
    ~FullFolder() {
        if (mounted_) ::umount(dir_.c_str());
    }
    bool mounted() const { return mounted_; }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
        return out;
    }

  private:
    fs::path dir_;
    bool mounted_ = false;
};

struct Case {
    std::string name;
    // Prepares the label folder; returns the check of what must be left as it was.
    std::function<std::function<void()>(const fs::path& folder)> plant;
};

}  // namespace

TEST(StationLabels, PrintedWhenTheLabelFileCannotBeWritten) {
    const std::vector<Case> cases = {
        {"another user's file",
         [](const fs::path& folder) {
             const fs::path label = folder / kLabelName;
             support::write_file(label, "precious");
             EXPECT_EQ(::chown(label.c_str(), 65534, 65534), 0);
             return std::function<void()>([label] {
                 EXPECT_EQ(support::read_file(label), "precious");
                 struct stat st {};
                 ASSERT_EQ(::stat(label.c_str(), &st), 0);
                 EXPECT_EQ(st.st_uid, 65534u);
             });
         }},
        {"a link",
         [](const fs::path& folder) {
             const fs::path victim = folder / "victim";
             support::write_file(victim, "precious");
             fs::create_symlink(victim, folder / kLabelName);
             return std::function<void()>([folder, victim] {
                 EXPECT_TRUE(fs::is_symlink(folder / kLabelName));
                 EXPECT_EQ(support::read_file(victim), "precious");
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture logs;
        support::PrivateCupsd cupsd;
        support::StationRig rig{
            {.runs = support::RigPart::Runtime, .print_server_port = cupsd.port()}};
        const auto check_left_alone = c.plant(rig.labels.path());

        rig.handle().print_barcode(kSerial);
        rig.handle().print_barcode(kSerial);
        ASSERT_TRUE(support::eventually([&] { return cupsd.spooled_job_ids().size() == 2; }, 10s));
        for (int job : {1, 2}) {
            std::string document;
            ASSERT_TRUE(support::eventually(
                [&] {
                    document = cupsd.read_spooled_document(job);
                    return document.find("%%EOF") != std::string::npos;
                },
                5s));
            const fs::path pdf = rig.labels.path() / ("job-" + std::to_string(job) + ".pdf");
            support::write_file(pdf, document);
            EXPECT_EQ(support::decode_label_qr(pdf), kSerial);
        }
        EXPECT_EQ(logs->count_containing("WARN|pellion::tasks::barcode_printer|Label file"), 1u)
            << "once, not once per label";
        EXPECT_EQ(logs->count_containing("ERROR|"), 0u);
        check_left_alone();
    }
}

TEST(StationLabels, FullTemporaryFolderDoesNotStopLabels) {
    support::LogCapture logs;
    support::PrivateCupsd cupsd;
    support::TempDir base;
    FullFolder full(base / "tmp");
    if (!full.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path folder = base / "tmp";
    support::StationRig rig{{.runs = support::RigPart::Runtime,
                             .print_server_port = cupsd.port(),
                             .override_peers = [folder](background_thread::BackgroundOverrides& o) {
                                 o.printer.temp_dir = [folder] { return folder; };
                             }}};
    rig.handle().print_barcode(kSerial);
    rig.handle().print_barcode(kSerial);
    ASSERT_TRUE(support::eventually([&] { return cupsd.spooled_job_ids().size() == 2; }, 10s));
    for (int job : {1, 2}) {
        EXPECT_TRUE(support::eventually(
            [&] { return cupsd.read_spooled_document(job).find("%%EOF") != std::string::npos; },
            5s));
    }
    EXPECT_EQ(logs->count_containing("WARN|pellion::tasks::barcode_printer|Label file"), 1u);
    EXPECT_EQ(logs->count_containing("No space left on device"), 1u);
    EXPECT_EQ(logs->count_containing("ERROR|"), 0u);
    // Nothing half-written is left behind.
    EXPECT_EQ(full.names(), std::set<std::string>{"fill"});
}

// A shift's worth of assemblies through the whole station: the real runtime and home tab, the
// loopback companion service and a loopback print server, at the pace the station allows (the
// printer's half-second pause per copy sets it). Every report must arrive exactly once, every
// label must be printed, and memory and descriptors must stay flat.
//
// PELLION_SOAK_ASSEMBLIES sets the size (default 60); the full run is
//     PELLION_SOAK_ASSEMBLIES=1000 ctest --test-dir build -R StationSoak --output-on-failure

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_ipp_server.hpp"
#include "support/log_capture.hpp"
#include "support/station_rig.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

// The sanitizers hold freed memory back in quarantine and keep shadow memory, so resident size
// grows with the work done whatever the program keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssIsMeaningful = false;
#else
constexpr bool kRssIsMeaningful = true;
#endif

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

int soak_size() {
    const char* size = std::getenv("PELLION_SOAK_ASSEMBLIES");
    return size && std::atoi(size) > 0 ? std::atoi(size) : 60;
}

// Serials of assembly i: a board, its product (Ring 7) and a battery made in 2024.
std::string board(int i) {
    return fmt::format("{:02}a{:02}b{:05}", i / 10'000'000, i / 100'000 % 100, i % 100'000);
}
std::string product(const std::string& pcb_upper) {
    return "R07" + pcb_upper.substr(1);
}
std::string battery(int i) {
    return fmt::format("jb{:02}c{:05}", i / 100'000 % 100, i % 100'000);
}
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST(StationSoak, EveryAssemblyReportedOncePrintedTwiceWithFlatMemory) {
    // The runtime has a worker thread per core, and glibc gives threads arenas of their own up
    // to eight per core: on a machine of many cores the resident size then grows for a long
    // while as more arenas are touched, whatever the station keeps. Two arenas, set before any
    // thread exists, leave the figure to what the station holds.
    mallopt(M_ARENA_MAX, 2);
    const int assemblies = soak_size();
    const int warm_up = std::max(5, assemblies / 10);

    // Keeps only the error records, so that a long run's log costs no memory.
    support::LogCapture logs;
    logs->set_level(spdlog::level::err);
    support::FakeIppServer printer;
    printer.keep_requests(false);
    std::optional<support::StationRig> station(
        std::in_place, support::RigOptions{.runs = support::RigPart::Station,
                                           .print_server_port = printer.port()});
    support::FakeCompanion& companion = station->companion;
    companion.answer_mapping(
        [](const std::string& pcb) { return std::make_pair(200, product(pcb)); });
    support::ScriptedScanner& scanner = station->device;
    ASSERT_TRUE(station->click("family:Ring"));
    ASSERT_TRUE(station->click("size:7"));

    std::map<std::string, int> reported;
    auto tally = [&] {
        for (const auto& r : companion.take_requests()) {
            if (r.path != "/assembly_report") continue;
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            ++reported[body.is_object() && body["serial"].is_string()
                           ? body["serial"].get<std::string>()
                           : "<unreadable>"];
        }
    };

    long rss_before = 0;
    int fds_before = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < assemblies; ++i) {
        if (i == warm_up) {
            rss_before = resident_kib();
            fds_before = open_descriptors();
        }
        const std::string expected = product(upper(board(i)));
        scanner.type(board(i));
        scanner.type(battery(i));
        ASSERT_TRUE(station->frames_until(
            [&] {
                auto& current = station->home().current_assembly;
                return current && current->pcb.product_sn == expected;
            },
            20s))
            << "assembly " << i << " did not complete";
        if (i % 50 == 49) tally();
    }
    // The labels trail the notices: nobody waits for the printer, so a fast operator leaves a
    // queue of labels behind (the bound allows a second a copy on a busy machine).
    ASSERT_TRUE(
        station->frames_until([&] { return printer.count(IPP_OP_PRINT_JOB) >= 2 * assemblies; },
                              std::chrono::seconds(30 + 2 * assemblies)))
        << printer.count(IPP_OP_PRINT_JOB) << " print jobs";
    station->frames_for(1500ms);
    const long rss_after = resident_kib();
    const int fds_after = open_descriptors();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tally();

    EXPECT_EQ(printer.count(IPP_OP_PRINT_JOB), 2 * assemblies);
    EXPECT_EQ(printer.count(IPP_OP_GET_JOB_ATTRIBUTES), 2 * assemblies);
    EXPECT_EQ(static_cast<int>(reported.size()), assemblies);
    for (int i = 0; i < assemblies; ++i) {
        const std::string serial = product(upper(board(i)));
        EXPECT_EQ(reported[serial], 1) << serial;
    }
    EXPECT_EQ(logs->lines(), std::vector<std::string>{});
    if (kRssIsMeaningful) {
        EXPECT_LE(std::abs(rss_after - rss_before), 5 * 1024)
            << "RSS KiB " << rss_before << " -> " << rss_after;
    }
    EXPECT_LE(std::abs(fds_after - fds_before), 5)
        << "descriptors " << fds_before << " -> " << fds_after;
    std::printf(
        "soak: %d assemblies in %.0f s (%.2f s each); RSS %ld -> %ld KiB after %d; "
        "descriptors %d -> %d\n",
        assemblies, seconds, seconds / assemblies, rss_before, rss_after, warm_up, fds_before,
        fds_after);

    ASSERT_TRUE(station->stop());
    station.reset();
}

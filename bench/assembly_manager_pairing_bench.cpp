// Time from the second scan of a pair being published to Complete on the status channel, with a
// loopback companion service. Prints the median and p99 next to the target: one 100 ms poll plus
// one report round trip, measured here with the same client.
//
//     assembly_manager_pairing_bench [pairs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "core/log.hpp"
#include "support/scans.hpp"
#include "support/station_rig.hpp"

using namespace pellion;
using pellion::bench::ms;
using pellion::bench::percentile;
using pellion::bench::table_row;
using namespace pellion::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The report alone, through a client like the manager's, against the same fake service.
std::vector<double> report_round_trips(StationRig& station, int count) {
    auto client = companion::CompanionClient::build({.base_url = station.companion.base_url()});
    if (!client) {
        std::fprintf(stderr, "client: %s\n", client.error().one_line().c_str());
        std::exit(1);
    }
    std::vector<double> out;
    const auto pcb = board("R070000000001");
    const std::optional<models::Battery> cell = battery("JA12C34567");
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        auto result = boost::asio::co_spawn(station.workers, (*client)->assembly_report(pcb, cell),
                                            boost::asio::use_future)
                          .get();
        out.push_back(ms(Clock::now() - t0));
        if (!result) {
            std::fprintf(stderr, "report: %s\n", result.error().one_line().c_str());
            std::exit(1);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 100;
    pellion::core::log::set_sinks({});  // the per-report debug line would drown the figures

    StationRig station({.runs = RigPart::AssemblyManager});
    station.select(models::ProductId::ring(7));
    station.start();

    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> phase_us(0, 99'999);
    std::vector<double> latencies;
    for (int i = 0; i < pairs; ++i) {
        if (station.battery_tx->send(battery("JA12C34567"))) return 1;
        // Past the next poll, so the battery waits; then a random phase against the 100 ms poll.
        std::this_thread::sleep_for(120ms + std::chrono::microseconds(phase_us(rng)));
        const auto t0 = Clock::now();
        if (station.pcb_tx->send(board("R070000000001"))) return 1;
        for (;;) {
            auto got = station.status_rx->try_receive();
            if (auto* s = std::get_if<models::AssemblyStatus>(&got)) {
                latencies.push_back(ms(Clock::now() - t0));
                if (!std::holds_alternative<models::AssemblyStatus::Complete>(s->value)) return 1;
                break;
            }
            if (Clock::now() - t0 > 5s) {
                std::fprintf(stderr, "no Complete within 5 s\n");
                return 1;
            }
            std::this_thread::sleep_for(50us);
        }
        if (!receive_within(*station.print_rx, 1000ms)) return 1;
    }

    const auto rtt = report_round_trips(station, 200);
    const double rtt_median = percentile(rtt, 0.5);
    const double median = percentile(latencies, 0.5);
    const double target = 100.0 + rtt_median;
    std::printf("pairs:                     %d\n", pairs);
    std::printf("scan to Complete median:   %.2f ms\n", median);
    std::printf("scan to Complete p99:      %.2f ms\n", percentile(latencies, 0.99));
    std::printf("scan to Complete max:      %.2f ms\n", percentile(latencies, 1.0));
    std::printf("report round trip median:  %.3f ms (p99 %.3f ms)\n", rtt_median,
                percentile(rtt, 0.99));
    std::printf("target median:             <= %.2f ms  %s\n", target,
                median <= target ? "met" : "MISSED");
    table_row("second scan published → `Complete`",
              fmt::format("{:.1f} ms median, {:.1f} ms p99", median, percentile(latencies, 0.99)),
              fmt::format("median ≤ 100 ms + one report round trip ({:.2f} ms)", rtt_median));
    return median <= target ? 0 : 2;
}

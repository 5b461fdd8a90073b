// The scanner with a scripted device and a loopback companion service:
//  - from the Enter event being read to the OrvitPcb published, next to the mapping round trip
//    alone through a client of the same kind (target: median at most 1 ms above it);
//  - a burst of 20 typed characters: time to drain it up to the first idle read (target: no
//    10 ms sleep in between, so far below 10 ms).
//
//     barcode_scanner_dispatch_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "core/log.hpp"
#include "support/station_rig.hpp"

using namespace pellion;
using pellion::bench::ms;
using pellion::bench::percentile;
using pellion::bench::table_row;
using namespace pellion::testing;
using Clock = std::chrono::steady_clock;

namespace {

void print(const char* what, const std::vector<double>& v) {
    std::printf("%-44s median %8.3f ms   p99 %8.3f ms   max %8.3f ms   (n=%zu)\n", what,
                percentile(v, 0.5), percentile(v, 0.99), percentile(v, 1.0), v.size());
}

std::vector<double> mapping_round_trips(StationRig& rig, int runs) {
    auto client = companion::CompanionClient::build({.base_url = rig.companion.base_url()});
    if (!client) {
        std::fprintf(stderr, "client: %s\n", client.error().one_line().c_str());
        std::exit(1);
    }
    const models::Pcb pcb{"12A34B56789"};
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        auto sn = rig.run((*client)->serial_mapping(pcb));
        out.push_back(ms(Clock::now() - t0));
        if (!sn) {
            std::fprintf(stderr, "mapping: %s\n", sn.error().one_line().c_str());
            std::exit(1);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
    core::log::set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});

    StationRig rig;
    rig.select(models::ProductId::ring(7));

    // Enter read -> OrvitPcb published.
    Clock::time_point enter_read;
    Clock::time_point published;
    rig.gui->on_repaint = [&] { published = Clock::now(); };
    std::vector<Step> board = typed("12a34b56789");
    for (auto& step : board) {
        if (step.read.event.type == EV_KEY && step.read.event.code == KEY_ENTER &&
            step.read.event.value == 1) {
            step.before = [&] { enter_read = Clock::now(); };
        }
    }
    rig.scanner(board);
    std::vector<double> dispatch;
    for (int i = 0; i < runs; ++i) {
        rig.device.plug();
        (void)rig.scan();
        if (drain(*rig.pcb_rx).size() != 1) {
            std::fprintf(stderr, "run %d: no board published\n", i);
            return 1;
        }
        dispatch.push_back(ms(published - enter_read));
    }
    const auto round_trips = mapping_round_trips(rig, runs);

    // A 20-character burst, then an idle device.
    Clock::time_point first_read;
    Clock::time_point idle_read;
    std::vector<Step> burst = typed("ab12c34567ab12c34567", false);
    burst.front().before = [&] { first_read = Clock::now(); };
    burst.push_back(would_block_step());
    burst.back().before = [&] { idle_read = Clock::now(); };
    rig.scanner(burst);
    std::vector<double> drain;
    for (int i = 0; i < runs; ++i) {
        rig.device.plug();
        (void)rig.scan();
        drain.push_back(ms(idle_read - first_read));
    }

    print("Enter read -> OrvitPcb published", dispatch);
    print("mapping round trip alone", round_trips);
    std::printf("%-44s %8.3f ms (target <= 1 ms)\n", "median dispatch above the round trip",
                percentile(dispatch, 0.5) - percentile(round_trips, 0.5));
    print("20-character burst (80 events) drained", drain);
    std::printf("%-44s %s\n", "burst drained without a 10 ms sleep",
                percentile(drain, 1.0) < 10.0 ? "yes" : "NO");
    table_row("Enter read → `OrvitPcb` published (loopback companion)",
              fmt::format("{:.2f} ms median, {:.2f} ms p99", percentile(dispatch, 0.5),
                          percentile(dispatch, 0.99)),
              "≤ 1 ms");
    return 0;
}

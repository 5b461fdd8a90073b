// Serial recognition and the companion client:
//  - Pcb::try_from / Battery::try_from: median per call, next to what building the pattern
//    alone costs (it is built on every call);
//  - one serial mapping request round trip to a loopback server (target: median at most 1 ms).
//
//     companion_serials_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unicode/regex.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "companion/companion.hpp"
#include "models/models.hpp"
#include "support/loopback_server.hpp"

using namespace pellion;
using pellion::bench::ms;
using pellion::bench::percentile;
using pellion::bench::table_row;
using Clock = std::chrono::steady_clock;

namespace {

// Times serial parsing and one HTTP mapping request, and prints median and p99 for each.
// per_call() runs a parser in batches and yields one mean per batch, while the request loop in
// main() records every round trip on its own. All samples are in microseconds until the last lines
// divide by 1000. Each timed operation also passes through require(), so a wrong result ends the
// program instead of yielding a figure.
void print(const char* what, const std::vector<double>& us) {
    std::printf("%-40s median %9.3f us   p99 %9.3f us   (n=%zu)\n", what, percentile(us, 0.5),
                percentile(us, 0.99), us.size());
}

// Per-call times in microseconds, each the mean of a batch of calls.
template <class Fn>
std::vector<double> per_call(int batches, Fn fn) {
    // A batch spreads the cost of the two clock reads over 50 calls. The percentiles are therefore
    // taken over batch means: one slow call of 100 us among calls of 10 us moves its sample only
    // to 11.8 us.
    constexpr int kBatch = 50;
    std::vector<double> out;
    for (int b = 0; b < batches; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) fn();
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                      kBatch);
    }
    return out;
}

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;

    print("Pcb::try_from(\"  12a34b56789\\n\")", per_call(runs, [] {
              require(models::Pcb::try_from("  12a34b56789\n").has_value(), "Pcb");
          }));
    print("Pcb::try_from, rejected", per_call(runs, [] {
              require(!models::Pcb::try_from("12A34B5678").has_value(), "Pcb reject");
          }));
    print("Battery::try_from(\"ab12c34567\")", per_call(runs, [] {
              require(models::Battery::try_from("ab12c34567").has_value(), "Battery");
          }));
    print("  of which: building the pattern", per_call(runs, [] {
              UParseError where{};
              UErrorCode status = U_ZERO_ERROR;
              std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
                  icu::UnicodeString("^[A-Za-z]{2}[0-9]{2}[A-Za-z][0-9]{5}$"), 0, where, status));
              require(U_SUCCESS(status), "pattern");
          }));

    pellion::testing::LoopbackServer server;
    server.routes().Get(R"(/serial_mapping/.*)",
                        [](const httplib::Request&, httplib::Response& res) {
                            res.set_content("R041234567890", "text/plain");
                        });
    const int port = server.start();

    auto client =
        companion::CompanionClient::build({.base_url = "http://127.0.0.1:" + std::to_string(port)});
    require(client.has_value(), "client");
    asio::io_context io;
    std::vector<double> trips;
    for (int i = 0; i < runs; ++i) {
        bool ok = false;
        const auto start = Clock::now();
        asio::co_spawn(
            io,
            [&]() -> core::Task<void> {
                const models::Pcb pcb{"12A34B56789"};
                ok = (co_await (*client)->serial_mapping(pcb)).has_value();
            },
            asio::detached);
        io.restart();
        io.run();
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        require(ok, "mapping request");
    }
    print("serial mapping round trip (loopback)", trips);
    std::printf("%-40s median %9.3f ms   target <= 1 ms\n", "", percentile(trips, 0.5) / 1000);
    table_row("board serial mapping round trip (loopback companion)",
              fmt::format("{:.2f} ms median", percentile(trips, 0.5) / 1000), "≤ 1 ms");
}

// A Print-Job answer lost on its way back, on the real program: the tests' proxy in front of a
// private cupsd drops the first copy's answer after cupsd made its job. The station asks the
// print server which job it made, prints the second copy, and both labels count as printed.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tabs/home_view.hpp"

#include "support/files.hpp"
#include "support/node_exporter.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/shell.hpp"
#include "support/tcp_proxy.hpp"

#include "support/real_station.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

class StationLostAnswer : public support::RealStationTest {
  protected:
    // The journal's copies, oldest first: "<job id>|<state>" each.
    std::vector<std::string> copies() {
        const auto out = support::run("sqlite3 " + (state() / "journal.sqlite3").string() +
                                      " \"SELECT job_id, state FROM copies ORDER BY id\"");
        return support::lines_of(out.out);
    }
    std::string figures() { return support::read_file(dir / "metrics" / "pellion.prom"); }
};

}  // namespace

TEST_F(StationLostAnswer, TheFirstCopysAnswerDroppedBothLabelsArePrintedAndOnRecord) {
    support::PrivateCupsd cupsd;
    support::TcpProxy proxy("127.0.0.1", cupsd.port());
    // Only a Print-Job carries the label options.
    proxy.drop_answer_once("RequireMatchingLabelSize");
    companion->map("98Z76Y54321", "K03ABCDEFGHIJ");
    start(PELLION_BINARY, printer_at(proxy.port()), "K03");

    scanner.type("98z76y54321");
    ASSERT_TRUE(proxy.wait_dropped(1, 15s)) << cupsd.error_log();
    EXPECT_TRUE(logged_within("Copy 1 of K03ABCDEFGHIJ is print job 1: its answer was lost", 1));
    EXPECT_TRUE(support::eventually(
        [&] {
            return cupsd.spooled_job_ids() == std::vector<int>{1, 2};
        },
        10s))
        << cupsd.error_log();
    // Both counted printed once cupsd completed them; the station never said "not printed".
    EXPECT_TRUE(support::eventually(
        [&] {
            const std::string text = figures();
            return support::sample(text, "pellion_labels_total{outcome=\"printed\"}") == 2 &&
                   support::sample(text, "pellion_labels_waiting") == 0;
        },
        15s))
        << figures();
    EXPECT_EQ(support::sample(figures(), "pellion_labels_total{outcome=\"failed\"}"), 0);
    EXPECT_EQ(logged("Printer failing"), 0u);
    EXPECT_EQ(logged("labels not printed"), 0u);
    EXPECT_EQ(pixels_of(tabs::kBadgeFill), 0) << "no note beside the assembly";

    // The journal has both jobs, each followed to its end: the first's id came with the print
    // server's answer to the check, the second's with its own answer.
    EXPECT_TRUE(support::eventually(
        [&] { return copies() == std::vector<std::string>{"1|printed", "2|printed"}; }, 10s))
        << fmt::format("{}", fmt::join(copies(), " "));
    close();
}

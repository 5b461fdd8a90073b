// The plant record's figures: absent without a plant record, then the backlog, its age, the
// events shipped and the errors by kind, counters that only grow.

#include <string>

#include <gtest/gtest.h>

#include "metrics/station_metrics.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

using pellion::metrics::PlantFigures;
using pellion::metrics::StationMetrics;

TEST(PlantFigures, AppearWithThePlantRecordAndCountOnlyUp) {
    StationMetrics m("0.1.0");
    EXPECT_EQ(m.text().find("pellion_plant_"), std::string::npos);
    m.set_plant(PlantFigures{1234, std::chrono::seconds(4000), 10, {{"connection", 2}}});
    m.set_plant(PlantFigures{
        1200, std::chrono::seconds(4001), 44, {{"connection", 3}, {"permission_denied", 1}}});
    const std::string text = m.text();
    for (const char* line :
         {"pellion_plant_waiting_events 1200\n", "pellion_plant_oldest_waiting_seconds 4001\n",
          "pellion_plant_events_shipped_total 44\n",
          "pellion_plant_errors_total{kind=\"connection\"} 3\n",
          "pellion_plant_errors_total{kind=\"permission_denied\"} 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    pellion::testing::TempDir dir;
    const auto file = dir / "pellion.prom";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    auto lint = pellion::testing::run("promtool check metrics < " + file.string());
    EXPECT_EQ(lint.status, 0) << lint.out;
}

}  // namespace

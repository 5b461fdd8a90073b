// The plant record's health entry: which state the shipper's status shows, in which words.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "plant/plant_status.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
using pellion::models::PlantRecordHealth;
using pellion::plant::DbErrorKind;
using pellion::plant::PlantStatus;
using pellion::testing::PrintTo;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(500'000));

struct StatusCase {
    std::string name;
    PlantStatus status;
    PlantRecordHealth::State state;
    std::string text;
    std::string in_detail = {};
};

class PlantEntry : public ::testing::TestWithParam<StatusCase> {};

TEST_P(PlantEntry, SaysWhatTheRecordIsDoing) {
    const auto& c = GetParam();
    const auto entry = pellion::plant::health_entry(c.status, kNow);
    EXPECT_EQ(entry.state, c.state);
    EXPECT_EQ(entry.text, c.text);
    EXPECT_NE(entry.detail.find(c.in_detail), std::string::npos) << entry.detail;
}

PlantStatus connected(std::int64_t waiting, std::chrono::seconds oldest) {
    PlantStatus s;
    s.link = PlantStatus::Link::Connected;
    s.waiting = waiting;
    if (waiting) s.oldest_waiting = kNow - oldest;
    return s;
}

PlantStatus failed(PlantStatus::Link link, DbErrorKind kind, std::int64_t waiting) {
    PlantStatus s = connected(waiting, 2h);
    s.link = link;
    s.last_kind = kind;
    s.last_error = "ERROR:  permission denied for table events (SQLSTATE 42501)";
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantEntry,
    ::testing::Values(
        StatusCase{"not_known_yet", PlantStatus{}, PlantRecordHealth::State::Unknown,
                   "Plant record"},
        StatusCase{"everything_shipped", connected(0, 0s), PlantRecordHealth::State::Ready,
                   "Plant record ready", "Every event shipped"},
        StatusCase{"shipping", connected(40, 30s), PlantRecordHealth::State::Ready,
                   "Plant record ready", "40 events waiting, the oldest for 30 s"},
        StatusCase{"behind", connected(1234, 6min), PlantRecordHealth::State::Behind,
                   "Plant record behind (1,234 waiting)", "the oldest for 6 min"},
        StatusCase{
            "unreachable", failed(PlantStatus::Link::Unreachable, DbErrorKind::Connection, 3),
            PlantRecordHealth::State::Unreachable, "Plant record unreachable", "Last error: "},
        StatusCase{"refused", failed(PlantStatus::Link::Refused, DbErrorKind::PermissionDenied, 3),
                   PlantRecordHealth::State::Refused, "Plant record refused (permission denied)",
                   "SQLSTATE 42501"},
        StatusCase{"read_only", failed(PlantStatus::Link::Refused, DbErrorKind::ReadOnly, 3),
                   PlantRecordHealth::State::Refused, "Plant record refused (read-only)"}),
    ::testing::PrintToStringParamName());

TEST(PlantErrors, SqlstatesAreToldApartByWhatIsDoneAboutThem) {
    using pellion::plant::classify_sqlstate;
    for (const char* retried : {"08006", "08001", "57P01", "53300", "57014", "40001"}) {
        EXPECT_FALSE(pellion::plant::DbError{classify_sqlstate(retried)}.refused()) << retried;
    }
    for (const char* refused : {"42501", "25006", "42P01", "42703", "23505", "23514", "22P02"}) {
        EXPECT_TRUE(pellion::plant::DbError{classify_sqlstate(refused)}.refused()) << refused;
    }
}

}  // namespace

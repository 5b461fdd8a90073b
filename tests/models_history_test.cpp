// The History tab's plain values: which shift a moment falls in, by the local clock, and the
// texts of a row's products and labels.

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "models/station_history.hpp"

using namespace pellion;

namespace {

models::RecordTime local(int day, int hour, int minute, int second, int month = 5) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(StationHistory, ShiftsByTheLocalClock) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const struct {
        const char* name;
        models::RecordTime at;
        models::TimeRange shift;
    } cases[] = {
        {"05:59:59", local(4, 5, 59, 59), {local(3, 22, 0, 0), local(4, 6, 0, 0)}},
        {"06:00:00", local(4, 6, 0, 0), {local(4, 6, 0, 0), local(4, 14, 0, 0)}},
        {"13:59:59", local(4, 13, 59, 59), {local(4, 6, 0, 0), local(4, 14, 0, 0)}},
        {"14:00:00", local(4, 14, 0, 0), {local(4, 14, 0, 0), local(4, 22, 0, 0)}},
        {"22:00:00", local(4, 22, 0, 0), {local(4, 22, 0, 0), local(5, 6, 0, 0)}},
        {"00:00:00", local(5, 0, 0, 0), {local(4, 22, 0, 0), local(5, 6, 0, 0)}},
        // Summer time begins at 02:00 on 29 March: that night shift is an hour shorter.
        {"night into summer time",
         local(29, 1, 0, 0, 3),
         {local(28, 22, 0, 0, 3), local(29, 6, 0, 0, 3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(models::shift_around(c.at), c.shift);
    }
    EXPECT_EQ(models::shift_around(local(29, 1, 0, 0, 3)).end -
                  models::shift_around(local(29, 1, 0, 0, 3)).begin,
              std::chrono::hours(7));
    EXPECT_EQ(models::day_around(local(4, 5, 59, 59)),
              (models::TimeRange{local(4, 0, 0, 0), local(5, 0, 0, 0)}));
    unsetenv("TZ");
    tzset();
}

// A plant's own shifts (PELLION_SHIFTS), to the minute.
TEST(StationHistory, ShiftsOfThePlant) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const std::vector<int> late{7 * 60, 15 * 60, 23 * 60};
    const std::vector<int> half{6 * 60 + 30, 18 * 60 + 30};
    const struct {
        const char* name;
        const std::vector<int>& starts;
        models::RecordTime at;
        models::TimeRange shift;
    } cases[] = {
        {"08:00 of 07/15/23", late, local(4, 8, 0, 0), {local(4, 7, 0, 0), local(4, 15, 0, 0)}},
        {"06:59 of 07/15/23", late, local(4, 6, 59, 0), {local(3, 23, 0, 0), local(4, 7, 0, 0)}},
        {"23:30 of 07/15/23", late, local(4, 23, 30, 0), {local(4, 23, 0, 0), local(5, 7, 0, 0)}},
        {"06:29 of 06:30/18:30",
         half,
         local(4, 6, 29, 0),
         {local(3, 18, 30, 0), local(4, 6, 30, 0)}},
        {"06:30 of 06:30/18:30",
         half,
         local(4, 6, 30, 0),
         {local(4, 6, 30, 0), local(4, 18, 30, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(models::shift_around(c.at, c.starts), c.shift);
    }
    unsetenv("TZ");
    tzset();
}

TEST(StationHistory, ProductAndLabelTexts) {
    using namespace std::chrono_literals;
    EXPECT_EQ(models::product_name("R07"), "Ring 7");
    EXPECT_EQ(models::product_name("R14"), "Ring 14");
    EXPECT_EQ(models::product_name("K01"), "K model 0");
    EXPECT_EQ(models::product_name("K02"), "K model 1");
    EXPECT_EQ(models::product_name("X9"), "X9");

    // printed: accepted by the print server; of them, waiting at the printer and completed.
    // Copies on their way are judged a second after the labels were asked for.
    const struct {
        models::PairingOutcome outcome;
        std::uint32_t requested, printed, failed, reprints, waiting, completed;
        const char* text;
        bool problem;
        std::chrono::seconds after = 1s;
    } cases[] = {
        {models::PairingOutcome::Reported, 2, 2, 0, 0, 0, 2, "2/2 printed", false},
        // Taken by the print server, its end not known (an older record, a forgotten job).
        {models::PairingOutcome::Reported, 2, 2, 0, 0, 0, 0, "2/2 accepted", false},
        // Still on their way in their first seconds: not red.
        {models::PairingOutcome::Reported, 2, 2, 0, 0, 2, 0, "2 waiting", false},
        {models::PairingOutcome::Reported, 2, 2, 0, 0, 1, 1, "1 waiting", false},
        {models::PairingOutcome::Reported, 2, 1, 0, 0, 0, 1, "1 waiting", false},
        {models::PairingOutcome::Reported, 2, 0, 0, 0, 0, 0, "2 waiting", false},
        // The print server never answered, and that was long ago.
        {models::PairingOutcome::Reported, 2, 0, 0, 0, 0, 0, "not printed", true, 11min},
        {models::PairingOutcome::Reported, 2, 1, 0, 0, 0, 1, "1/2 printed", true, 11min},
        // At the printer for long: still waiting there, and red.
        {models::PairingOutcome::Reported, 2, 2, 0, 0, 2, 0, "2 waiting", true, 11min},
        {models::PairingOutcome::Reported, 2, 1, 1, 0, 0, 1, "1/2 failed", true},
        {models::PairingOutcome::Reported, 2, 1, 1, 0, 1, 0, "1/2 failed", true},
        {models::PairingOutcome::Reported, 2, 0, 2, 0, 0, 0, "not printed", true},
        {models::PairingOutcome::Reported, 0, 0, 0, 0, 0, 0, "not printed", true},
        {models::PairingOutcome::Reported, 2, 2, 0, 2, 0, 2, "2/2 printed +2", false},
        {models::PairingOutcome::Reported, 2, 1, 1, 12, 0, 1, "1/2 failed +12", true},
        // A recovery printed the missing copy later.
        {models::PairingOutcome::Reported, 2, 2, 1, 0, 0, 2, "2/2 printed", false},
        {models::PairingOutcome::WrongProduct, 0, 0, 0, 0, 0, 0, "", true},
        {models::PairingOutcome::NotDelivered, 0, 0, 0, 1, 0, 0, "+1", true},
    };
    const models::RecordTime asked = std::chrono::system_clock::now();
    for (const auto& c : cases) {
        models::HistoryRow row{.outcome = c.outcome,
                               .labels_requested = c.requested,
                               .labels_printed = c.printed,
                               .labels_failed = c.failed,
                               .labels_waiting = c.waiting,
                               .labels_completed = c.completed,
                               .reprints = c.reprints,
                               .waiting_since = asked};
        SCOPED_TRACE(c.text);
        EXPECT_EQ(models::labels_text(row, asked + c.after), c.text);
        EXPECT_EQ(models::has_problem(row, asked + c.after), c.problem);
    }
}

// The one rule for "not printed", as the row's red and the shift's count use it.
TEST(StationHistory, LabelsAreNotPrintedWhenFailedHeldByThePrinterOrLate) {
    using namespace std::chrono_literals;
    const models::RecordTime since = std::chrono::system_clock::now();
    const std::optional<std::string> none;
    const std::optional<std::string> out_of_labels("printer out of labels");
    const struct {
        const char* what;
        std::uint32_t failed, unfinished;
        const std::optional<std::string>& reason;
        models::RecordDuration after;
        bool not_printed;
    } cases[] = {
        {"all printed", 0, 0, none, 1h, false},
        {"a copy failed", 1, 0, none, 0s, true},
        {"on its way, first seconds", 0, 2, none, 2s, false},
        {"on its way, ten minutes", 0, 2, none, 10min, false},
        {"on its way, past ten minutes", 0, 2, none, 10min + 1s, true},
        {"held by the printer at once", 0, 1, out_of_labels, 1s, true},
        {"a reason, nothing waits", 0, 0, out_of_labels, 1s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(models::labels_not_printed(
                      c.failed, c.unfinished, since, c.reason,
                      since + std::chrono::duration_cast<models::RecordTime::duration>(c.after)),
                  c.not_printed);
    }
    // A copy "checking" (its print server answer lost) is one on its way, in its own words.
    models::HistoryRow checking{.labels_requested = 2,
                                .labels_printed = 1,
                                .labels_completed = 1,
                                .labels_checking = 1,
                                .waiting_since = since};
    EXPECT_EQ(models::labels_text(checking, since + 1s), "checking");
    EXPECT_FALSE(models::has_problem(checking, since + 5s));
    EXPECT_TRUE(models::has_problem(checking, since + 11min));
    checking.printer_reason = "printer jammed";
    EXPECT_TRUE(models::has_problem(checking, since + 1s));
    EXPECT_NE(models::labels_detail(checking, since + 1s).find("printer jammed"),
              std::string::npos);
}

}  // namespace

// The History tab on the whole station: the real runtime with its journal, a loopback companion
// service, a private cupsd and a scanner the test types into, the tabs drawn in headless
// frames. Three assemblies are listed with their labels and counted for the shift; a reprint
// from a row prints one label through cupsd, on record as a reprint of that assembly; typing
// part of a serial narrows the list; a label's product serial scanned while the list is open
// finds its row there; a board scan while the list is open brings "Home" back.

#include <chrono>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/station_rig.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellion;
namespace support = pellion::testing;

namespace {

int count(const fs::path& dir, const std::string& sql) {
    SQLite::Database db(dir / journal::kJournalFileName, SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt();
}

class StationHistory : public ::testing::Test {
  protected:
    StationHistory() {
        companion.map("98Z76Y54321", "K03ABCDEFGHIJ");
        companion.map("98Z76Y54322", "K03KLMNOPQRST");
        companion.map("98Z76Y54323", "K03UVWXYZABCD");
    }

    bool shows(const std::string& text) {
        return station.shown_text().find(text) != std::string::npos;
    }

    support::TempDir state;
    support::PrivateCupsd cupsd;
    support::StationRig station{
        {.runs = support::RigPart::Station,
         .print_server_port = cupsd.port(),
         .override_peers = [dir = state.path()](background_thread::BackgroundOverrides& o) {
             o.journal.dir = [dir]() -> core::Result<fs::path> { return dir; };
         }}};
    support::FakeCompanion& companion = station.companion;
};

}  // namespace

TEST_F(StationHistory, ListsCountsReprintsAndFindsTheAssembliesOfTheShift) {
    station.handle().set_product_selection(models::ProductId::k(2));
    for (const char* board : {"98z76y54321", "98z76y54322", "98z76y54323"}) {
        const std::size_t jobs = cupsd.spooled_job_ids().size();
        station.device.type(board);
        ASSERT_TRUE(
            station.frames_until([&] { return cupsd.spooled_job_ids().size() >= jobs + 2; }, 10s))
            << board;
    }
    ASSERT_TRUE(support::eventually(
        [&] { return count(state.path(), "SELECT SUM(completed) FROM label_requests") == 6; },
        // The printer is asked about one job a second.
        15s));

    station.open(tabs::Tab::History);
    ASSERT_TRUE(station.frames_until([&] { return shows("K03UVWXYZABCD"); }))
        << station.shown_text();
    EXPECT_TRUE(shows("K model 2: 3")) << station.shown_text();
    const tabs::History& history = station.tabs().history();
    ASSERT_EQ(history.row_count(), 3u);
    EXPECT_EQ(history.row(0)->product_serial, "K03UVWXYZABCD");
    EXPECT_EQ(history.row(2)->product_serial, "K03ABCDEFGHIJ");
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(models::labels_text(*history.row(i), std::chrono::system_clock::now()),
                  "2/2 printed");

    // The oldest one's label again: one copy through cupsd, on record for that assembly.
    const models::AssemblyId oldest = history.row(2)->id;
    ASSERT_TRUE(station.click("history:reprint:2"));
    ASSERT_TRUE(station.frames_until([&] { return cupsd.spooled_job_ids().size() >= 7; }, 10s));
    station.frames_for(700ms);
    EXPECT_EQ(cupsd.spooled_job_ids().size(), 7u);
    ASSERT_TRUE(support::eventually([&] {
        return count(state.path(),
                     fmt::format("SELECT COUNT(*) FROM label_requests WHERE purpose = 'reprint' "
                                 "AND assembly_id = {} AND copies = 1 AND accepted = 1",
                                 oldest)) == 1;
    }));
    station.open(tabs::Tab::History);
    ASSERT_TRUE(station.frames_until([&] { return shows("2/2 printed +1"); }));

    // Part of one serial, in another case.
    station.tabs().history().set_filter(station.handle(), "lmnop");
    ASSERT_TRUE(station.frames_until(
        [&] { return !history.waiting() && history.shown_filter == "lmnop"; }));
    ASSERT_EQ(history.row_count(), 1u);
    EXPECT_EQ(history.row(0)->product_serial, "K03KLMNOPQRST");
    EXPECT_FALSE(shows("K03UVWXYZABCD"));

    // A label's QR code scanned while the list is open (the scanner types it in lower case):
    // the find field takes its product serial, the list narrows to that assembly and marks its
    // row, and the window stays on History; nothing is reported or printed.
    const std::size_t reports = companion.reports().size();
    const std::size_t jobs = cupsd.spooled_job_ids().size();
    station.device.type("k03abcdefghij");
    ASSERT_TRUE(station.frames_until([&] {
        return !history.waiting() && history.shown_filter == "K03ABCDEFGHIJ";
    })) << station.shown_text();
    EXPECT_STREQ(history.field, "K03ABCDEFGHIJ");
    ASSERT_EQ(history.row_count(), 1u);
    EXPECT_EQ(history.row(0)->id, oldest);
    EXPECT_TRUE(history.is_found(*history.row(0)));
    EXPECT_TRUE(shows("Scanned label"));
    station.frames_for(300ms);
    EXPECT_FALSE(station.tabs().switching_to()) << "the window stays on History";
    EXPECT_FALSE(station.home().pcb.has_value());
    EXPECT_EQ(companion.reports().size(), reports);
    EXPECT_EQ(cupsd.spooled_job_ids().size(), jobs);

    // A scan while the list is open goes to the home tab, which is asked for.
    station.device.type("98z76y54321");
    ASSERT_TRUE(station.frames_until(
        [&] { return station.tabs().switching_to() == std::optional(tabs::Tab::Home); }));
    EXPECT_TRUE(station.home().pcb.has_value());
}

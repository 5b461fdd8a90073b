#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "background_thread/background_thread_testing.hpp"
#include "sound/sound_player.hpp"
#include "support/polling.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
namespace fs = std::filesystem;

// A test that names only the journal's folder gets the station's rule for the rest: the
// operator's sound choice is kept beside the journal, never in the user's state folder. A
// sound folder the test names replaces just that.
TEST(WireStation, TheSoundChoiceIsKeptBesideTheJournalUnlessATestNamesItsFolder) {
    struct Case {
        const char* name;
        bool sound_dir_given;
    };
    for (const Case c : {Case{"journal_folder_only", false}, Case{"sound_folder_too", true}}) {
        SCOPED_TRACE(c.name);
        pellion::testing::TempDir dir;
        const fs::path journal_dir = dir.path() / "state";
        const fs::path sound_dir = dir.path() / "sound";
        background_thread::BackgroundOverrides overrides;
        overrides.journal.dir = [journal_dir]() -> core::Result<fs::path> { return journal_dir; };
        // No sound through this machine's speakers: a server address where none runs.
        overrides.sound.server = "unix:" + (dir.path() / "no-sound-server").string();
        if (c.sound_dir_given)
            overrides.sound.dir = [sound_dir]() -> core::Result<fs::path> { return sound_dir; };

        // Wired only: no thread runs, so neither the companion nor the print server is asked.
        auto parts = background_thread::wire_station({}, overrides);
        ASSERT_TRUE(parts) << parts.error().full();
        parts->window.sound->set_sound_on(false);

        const fs::path kept = c.sound_dir_given ? sound_dir : journal_dir;
        EXPECT_TRUE(pellion::testing::eventually(
            [&] { return sound::read_sound_choice(kept) == std::optional<bool>(false); }));
        if (c.sound_dir_given) {
            EXPECT_EQ(sound::read_sound_choice(journal_dir), std::nullopt);
        }
    }
}

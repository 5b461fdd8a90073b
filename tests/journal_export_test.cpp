// The export for the line lead: its date arguments, RFC 4180 quoting of odd serials, the day
// boundaries in local time, each assembly's label outcomes, and cells a spreadsheet would run
// as formulas made inert.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "journal/journal_export.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::journal;
using namespace pellion::testing;
using namespace std::chrono;

namespace {

// A row expects either a range or a refusal. For a refusal, error is a piece of the message, not
// the whole of it.
struct RangeCase {
    std::vector<std::string_view> words;
    std::optional<ExportRange> range;  // nothing: refused
    std::string error = {};
};

TEST(JournalExport, DateArguments) {
    const auto d = [](int y, unsigned m, unsigned dd) {
        return year_month_day{year(y), month(m), day(dd)};
    };
    // The rows cover the calendar as well as the format: 29 February is accepted in 2024, a leap
    // year, and refused in 2023. The two options may come in either order, and the same day for
    // both is a valid range of one day. Single-digit months and full-width digits are refused, as
    // are a repeated option and an unknown one.
    const std::vector<RangeCase> cases = {
        {{}, ExportRange{}},
        {{"--since", "2024-02-29"}, ExportRange{d(2024, 2, 29), std::nullopt}},
        {{"--until", "2024-12-31", "--since", "2024-01-01"},
         ExportRange{d(2024, 1, 1), d(2024, 12, 31)}},
        {{"--since", "2024-05-02", "--until", "2024-05-02"},
         ExportRange{d(2024, 5, 2), d(2024, 5, 2)}},
        {{"--since", "2023-02-29"}, std::nullopt, "--since expects a date as YYYY-MM-DD"},
        {{"--since", "2024-13-01"}, std::nullopt, "--since expects a date"},
        {{"--until", "2024-5-2"}, std::nullopt, "--until expects a date as YYYY-MM-DD"},
        {{"--until", "02.05.2024"}, std::nullopt, "--until expects a date"},
        {{"--since", "２０２４-05-02"}, std::nullopt, "--since expects a date"},
        {{"--since"}, std::nullopt, "--since expects a date"},
        {{"--since", "2024-05-03", "--until", "2024-05-02"}, std::nullopt, "later than --until"},
        {{"--since", "2024-05-03", "--since", "2024-05-04"}, std::nullopt, "given twice"},
        {{"--from", "2024-05-03"}, std::nullopt, "unexpected argument '--from'"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto w : c.words) joined += std::string(w) + " ";
        SCOPED_TRACE(joined);
        auto range = parse_export_range(c.words);
        // Fatal, because the branches below read the expected range or the error, and each exists
        // only if both sides agree on the outcome.
        ASSERT_EQ(range.has_value(), c.range.has_value());
        if (range) {
            EXPECT_EQ(*range, *c.range);
        } else {
            EXPECT_NE(range.error().one_line().find(c.error), std::string::npos)
                << range.error().one_line();
        }
    }
}

// A field is put in quotes only if it holds a comma, a quote, a carriage return or a line feed,
// and quotes inside it are doubled. A lone quote therefore becomes four: two around the field and
// two for the mark itself. Spaces at the ends and letters outside ASCII pass through unquoted.
TEST(JournalExport, CsvQuotingOfOddSerials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"R07ABCDEFGHIJ", "R07ABCDEFGHIJ"},
        {"", ""},
        {"R07,ABC", "\"R07,ABC\""},
        {"R07\"ABC", "\"R07\"\"ABC\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {" spaced ", " spaced "},
        {"Größe", "Größe"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csv_field(in), out) << in;
}

// Everything in the file's own time zone, so that the day boundaries are the test's to choose.
class ExportFile : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string because the pointer from getenv() may no longer be valid once
        // setenv() has changed the variable. An unset variable is remembered as nothing, which is
        // not the same as an empty one.
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override {
        // Puts back a value or removes the variable, whichever matches the start, so that later
        // tests in the same process see the time zone they would have had.
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // sys_days counts in UTC whatever TZ says, so the records' times are fixed and only the export
    // turns them into Berlin time.
    static system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min) {
        return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(h) + minutes(min);
    }

    // The CSV; what the export said besides goes to `notes`.
    std::string exported(const ExportRange& range, std::string* notes = nullptr) {
        char* buffer = nullptr;
        std::size_t size = 0;
        char* said = nullptr;
        std::size_t said_size = 0;
        std::FILE* out = ::open_memstream(&buffer, &size);
        std::FILE* side = ::open_memstream(&said, &said_size);
        auto result = export_journal(dir_.path(), range, out, side);
        std::fclose(out);
        std::fclose(side);
        std::string text(buffer, size);
        if (notes) *notes = std::string(said, said_size);
        std::free(buffer);
        std::free(said);
        EXPECT_TRUE(result) << result.error().full();
        return text;
    }

    TempDir dir_;
    std::optional<std::string> saved_tz_;
};

TEST_F(ExportFile, AssembliesWithTheirLabelOutcomesWithinLocalDays) {
    {
        auto journal = Journal::open(dir_.path());
        ASSERT_TRUE(journal);
        // 2024-05-01 23:30 and 2024-05-02 00:30 in Berlin (UTC+2), and one in winter (UTC+1).
        const Entry first[] = {models::PairingRecord{.time = utc(2024, 5, 1, 21, 30),
                                                     .selected = models::ProductId::ring(7),
                                                     .product_serial = "R07,\"odd\"",
                                                     .board = "12A34B56789",
                                                     .battery = "JA12B34567"},
                               models::LabelRequestRecord{.time = utc(2024, 5, 1, 21, 30),
                                                          .key = models::LabelKey{1},
                                                          .product_serial = "R07,\"odd\"",
                                                          .copies = 4}};
        const auto ids = (*journal)->write(first);
        ASSERT_TRUE(ids);
        // Printed, aborted at the printer, still waiting there, and refused by the server.
        const Entry copies[] = {models::CopyRecord{.time = utc(2024, 5, 1, 21, 31),
                                                   .request = models::LabelKey{1},
                                                   .job_id = models::JobId{7301}},
                                models::CopyRecord{.time = utc(2024, 5, 1, 21, 31),
                                                   .request = models::LabelKey{1},
                                                   .job_id = models::JobId{7302}},
                                models::CopyRecord{.time = utc(2024, 5, 1, 21, 31),
                                                   .request = models::LabelKey{1},
                                                   .job_id = models::JobId{7303}},
                                models::CopyRecord{.time = utc(2024, 5, 1, 21, 31),
                                                   .request = models::LabelKey{1},
                                                   .error = "Printing barcode: Host is down"},
                                models::CopyEndRecord{.time = utc(2024, 5, 1, 21, 32),
                                                      .request = models::LabelKey{1},
                                                      .job_id = models::JobId{7301}},
                                models::CopyEndRecord{.time = utc(2024, 5, 1, 21, 32),
                                                      .request = models::LabelKey{1},
                                                      .job_id = models::JobId{7302},
                                                      .end = models::JobEnd::Aborted,
                                                      .reasons = "job-aborted-by-system"}};
        ASSERT_TRUE((*journal)->write(copies));
        const Entry later[] = {
            models::PairingRecord{.time = utc(2024, 5, 1, 22, 30),
                                  .selected = models::ProductId::k(0),
                                  .product_serial = "K01ABCDEFGHIJ",
                                  .board = "98Z76Y54321",
                                  .outcome = models::PairingOutcome::Refused,
                                  .http_status = 500,
                                  .error = "Failed to submit"},
            models::PairingRecord{.time = utc(2024, 1, 15, 8, 0),
                                  .selected = models::ProductId::ring(9),
                                  .product_serial = "R09ABCDEFGHIJ",
                                  .board = "11A11A11111",
                                  .outcome = models::PairingOutcome::WrongProduct}};
        ASSERT_TRUE((*journal)->write(later));
    }
    const std::string header =
        "time,product,product_serial,board,battery,outcome,http_status,error,labels_requested,"
        "labels_printed,label_job_ids,label_errors,labels_waiting,labels_accepted\r\n";
    const std::string may1 =
        "2024-05-01T23:30:00+02:00,R07,\"R07,\"\"odd\"\"\",12A34B56789,JA12B34567,reported,,,4,1,"
        "7301 7302 7303,job 7302 aborted (job-aborted-by-system) | Printing barcode: Host is down,"
        "1,0\r\n";
    const std::string may2 =
        "2024-05-02T00:30:00+02:00,K01,K01ABCDEFGHIJ,98Z76Y54321,,refused,500,Failed to submit,0,"
        "0,,,0,0\r\n";
    const std::string jan =
        "2024-01-15T09:00:00+01:00,R09,R09ABCDEFGHIJ,11A11A11111,,wrong product,,,0,0,,,0,0\r\n";
    const auto d = [](int y, unsigned m, unsigned dd) {
        return year_month_day{year(y), month(m), day(dd)};
    };
    EXPECT_EQ(exported({}), header + jan + may1 + may2);
    EXPECT_EQ(exported({d(2024, 5, 1), d(2024, 5, 1)}), header + may1);
    EXPECT_EQ(exported({d(2024, 5, 2), std::nullopt}), header + may2);
    EXPECT_EQ(exported({std::nullopt, d(2024, 4, 30)}), header + jan);
    EXPECT_EQ(exported({d(2025, 1, 1), std::nullopt}), header);
}

// Text from outside that a spreadsheet would run as a formula arrives as text: each cell as a
// CSV reader (python's csv module) reads the file back, the number column unchanged.
TEST_F(ExportFile, FormulaCellsArriveAsText) {
    struct Cell {
        std::string serial;
        std::string read_back;
    };
    const std::vector<Cell> cells = {
        {"=1+1", "'=1+1"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"-x", "'-x"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tR07ABC", "'\tR07ABC"},
        {"\rR07ABC", "'\rR07ABC"},
        {"=HYPERLINK(\"http://evil.example/\",\"R07\")",
         "'=HYPERLINK(\"http://evil.example/\",\"R07\")"},
        {"R07ABCDEFGHIJ", "R07ABCDEFGHIJ"},
        {"R07=1+1", "R07=1+1"},
        {"", ""},
    };
    {
        auto journal = Journal::open(dir_.path());
        ASSERT_TRUE(journal);
        int minute = 0;
        for (const auto& cell : cells) {
            const Entry row[] = {models::PairingRecord{.time = utc(2024, 5, 2, 8, minute++),
                                                       .selected = models::ProductId::ring(7),
                                                       .product_serial = cell.serial,
                                                       .board = "12A34B56789",
                                                       .outcome = models::PairingOutcome::Refused,
                                                       .http_status = 500,
                                                       .error = cell.serial}};
            ASSERT_TRUE((*journal)->write(row));
        }
    }
    const std::filesystem::path csv = dir_ / "export.csv";
    write_file(csv, exported({}));
    // Each data row's product serial, error and status as hex, so that tabs and line breaks
    // survive the way back.
    const auto read = run("python3 -c " + quote(R"py(
import csv, sys
with open(sys.argv[1], newline='') as f:
    rows = list(csv.reader(f))
print(','.join(rows[0]))
for r in rows[1:]:
    print(' '.join(c.encode().hex() for c in (r[2], r[7], r[6])))
)py") + " " + quote(csv.string()));
    ASSERT_EQ(read.status, 0) << read.out;
    const auto lines = lines_of(read.out);
    ASSERT_EQ(lines.size(), cells.size() + 1) << read.out;
    EXPECT_EQ(lines[0],
              "time,product,product_serial,board,battery,outcome,http_status,error,"
              "labels_requested,labels_printed,label_job_ids,label_errors,labels_waiting,labels_"
              "accepted");
    const auto hex = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) out += fmt::format("{:02x}", c);
        return out;
    };
    for (std::size_t i = 0; i < cells.size(); ++i) {
        SCOPED_TRACE(cells[i].serial);
        const std::string text = hex(cells[i].read_back);
        EXPECT_EQ(lines[i + 1], text + " " + text + " " + hex("500"));
    }
}

// A station killed before its tables followed its last records: the export leaves those out
// and says so, and has them once the station has run again.
TEST_F(ExportFile, RecordsNotInTheTablesYetAreSaidToBeLeftOut) {
    // Recent: the next open's retention leaves it.
    const auto at = system_clock::now();
    const Entry records[] = {
        models::PairingRecord{.time = at,
                              .selected = models::ProductId::ring(7),
                              .product_serial = "R07ABCDEFGHIJ",
                              .board = "12A34B56789",
                              .battery = "JA12B34567"},
        models::LabelRequestRecord{
            .time = at, .key = models::LabelKey{1}, .product_serial = "R07ABCDEFGHIJ"}};
    {
        auto journal = Journal::open(dir_.path(), {.projection_batch = 1'000'000});
        ASSERT_TRUE(journal);
        ASSERT_TRUE((*journal)->write(records));
    }
    std::string note;
    const std::string before = exported({}, &note);
    EXPECT_EQ(before.find("R07ABCDEFGHIJ"), std::string::npos);
    EXPECT_EQ(note,
              "pellion: 2 journal records are not in the export yet (the station is writing "
              "them, or stopped without closing and has not run since)\n");
    { ASSERT_TRUE(Journal::open(dir_.path())); }
    const std::string after = exported({}, &note);
    EXPECT_NE(after.find("R07ABCDEFGHIJ,12A34B56789"), std::string::npos) << after;
    EXPECT_EQ(note, "");
}

TEST_F(ExportFile, AMissingJournalIsAnError) {
    std::FILE* out = std::tmpfile();
    // A missing journal must be refused, unlike an empty range, so that a wrong path does not pass
    // for a journal with no assemblies.
    auto result = export_journal(dir_.path() / "nowhere", {}, out);
    std::fclose(out);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().one_line().find("no journal at"), std::string::npos);
}

}  // namespace

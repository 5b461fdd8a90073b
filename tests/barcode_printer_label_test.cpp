/*
 * Checks generated labels from the outside and the rules for creating their file. The PDF tests
 * generate a label from known text and a fixed time, run command line PDF tools and two barcode
 * readers on it, and compare the reports with the expected page, text and symbol. The file tests
 * first put something at the label's path and check whether generate_label refuses it or replaces
 * its content. Both groups share a fixture with its own temporary directory, and the tools have to
 * be installed for the PDF checks to pass.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "tasks/barcode_printer/label.hpp"

using namespace pellion;
using namespace pellion::tasks::barcode_printer;
namespace fs = std::filesystem;

namespace {

using pellion::testing::lines_of;
using pellion::testing::quote;
using pellion::testing::read_file;
using pellion::testing::run;
using pellion::testing::write_file;

// Gives the form in which ZXingReader reports bytes: "R04" becomes "52 30 34".
std::string hex(const std::string& bytes) {
    std::string out;
    // Unsigned, because a byte such as C3 could otherwise be negative and not print as two digits.
    for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
    return out;
}

// Splits at runs of whitespace, so columns padded with varying numbers of spaces still get stable
// indexes.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The value of a "Name:   value" line of a tool's report.
std::string field(const std::string& out, const std::string& name) {
    // The name must start the line and be followed directly by a colon, so asking for "Pages" does
    // not match "Page size:". The first match wins, and "Pages:     1" gives "1".
    for (const auto& line : lines_of(out)) {
        if (!line.starts_with(name + ":")) continue;
        const auto start = line.find_first_not_of(' ', name.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    // A missing line gives a text that names the field, so the failed comparison shows what was
    // absent.
    return "<missing " + name + ">";
}

class LabelDir : public ::testing::Test {
  protected:
    fs::path label() const { return dir_.path() / kLabelFileName; }

    pellion::testing::TempDir dir_;
    // 2024-03-09 23:58:07 UTC. This close to midnight, converting to a zone ahead of UTC would
    // change the day as well as the hour.
    const std::chrono::system_clock::time_point created_ =
        std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours{23} +
        std::chrono::minutes{58} + std::chrono::seconds{7};
};

using LabelPdf = LabelDir;
using LabelFile = LabelDir;

}  // namespace

// Read back from the outside: the page, the symbol and the text as other tools see them.
TEST_F(LabelPdf, ReadableByIndependentTools) {
    // The last two probe the capacity of 272 bits. In byte mode 32 characters need 4 + 8 + 256 =
    // 268 bits. The 64 characters fit only in mixed modes: "abcd" takes 4 + 8 + 32 = 44 bits and
    // 60 digits in numeric mode take 4 + 10 + 200 = 214, together 258.
    const std::vector<std::string> texts = {
        "R04A1B2C3D4E5",
        "  K0212345678 ",                 // the symbol keeps the spaces, the printed line does not
        "a(b)c\\d)(e",                    // PDF string delimiters in the text
        "Zo\xc3\xab-\xc3\x9cmlaut-1234",  // non-ASCII bytes
        std::string(32, 'q'),
        "abcd" + std::string(60, '7'),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // Each round starts without a file, so a result left by the previous text cannot pass for
        // this one.
        fs::remove(label());
        ASSERT_TRUE(generate_label(text, label(), created_));
        const std::string pdf = quote(label().string());

        const auto info = run("pdfinfo " + pdf);
        ASSERT_EQ(info.status, 0) << info.out;
        EXPECT_EQ(field(info.out, "PDF version"), "1.3");
        // 23 mm at 72 points per inch: 23 / 25.4 * 72 = 65.1969.
        EXPECT_EQ(field(info.out, "Page size"), "65.1969 x 65.1969 pts");
        EXPECT_EQ(field(info.out, "Pages"), "1");
        EXPECT_EQ(field(info.out, "Title"), "Orvit PCB Serial Number Barcode");
        EXPECT_EQ(read_file(label()).substr(0, 8), "%PDF-1.3");

        const auto check = run("qpdf --check " + pdf);
        EXPECT_EQ(check.status, 0) << check.out;

        const auto images = lines_of(run("pdfimages -list " + pdf).out);
        // page num type width height color comp bpc enc interp object ID x-ppi y-ppi ...
        ASSERT_EQ(images.size(), 3u);
        // The first two lines are the column titles and a rule, so the third is the only image in
        // the document.
        const auto image = words_of(images[2]);
        ASSERT_GE(image.size(), 14u) << images[2];
        // The first ten columns are compared exactly. The object number and generation after them
        // are skipped, which puts the two resolutions at indexes 12 and 13.
        EXPECT_EQ(std::vector<std::string>(image.begin(), image.begin() + 10),
                  (std::vector<std::string>{"1", "0", "image", "264", "264", "gray", "1", "8",
                                            "image", "no"}));
        // 264 pixels at 300 per inch scaled by 0.75 cover 0.66 in.
        EXPECT_EQ(image[12], "400");
        EXPECT_EQ(image[13], "400");

        // The name has no extension because pdftoppm adds ".png" itself.
        const std::string png = (dir_ / "page").string();
        ASSERT_EQ(run("pdftoppm -r 600 -png -singlefile " + pdf + " " + quote(png)).status, 0);
        // Raw binary output leaves out the symbol type and any character conversion, so the bytes
        // can be compared with the text directly, non-ASCII ones included.
        const auto zbar = run("zbarimg -q --raw -Sbinary " + quote(png + ".png"), false);
        EXPECT_EQ(zbar.out, text);
        const auto zxing = run("ZXingReader " + quote(png + ".png"));
        EXPECT_EQ(field(zxing.out, "Format"), "QRCode") << zxing.out;
        EXPECT_EQ(field(zxing.out, "Bytes"), hex(text)) << zxing.out;
        EXPECT_EQ(field(zxing.out, "EC Level"), "L") << zxing.out;
        // 600 dpi makes a 0.508 mm module 12 pixels: the symbol is 25 modules wide.
        int left = 0, right = 0;
        // Reads the x values of the first two corners and skips the y between them: "100x50
        // 400x50" gives 100 and 400, and 300 / 12 is 25 modules.
        ASSERT_EQ(std::sscanf(field(zxing.out, "Position").c_str(), "%dx%*d %dx", &left, &right), 2)
            << zxing.out;
        // The tolerance of 0.2 modules is 2.4 pixels, enough for rounding by the reader but not
        // for a symbol of another size.
        EXPECT_NEAR((right - left) / 12.0, 25.0, 0.2);
    }
}

TEST_F(LabelPdf, CreationDateIsUtc) {
    ASSERT_TRUE(generate_label("R04A1B2C3D4E5", label(), created_));
    const auto info = run("pdfinfo -isodates " + quote(label().string()));
    EXPECT_EQ(field(info.out, "CreationDate"), "2024-03-09T23:58:07Z") << info.out;
}

// Line 1 above the symbol, line 2 in its top quiet zone, both starting 3.3 mm from the left.
TEST_F(LabelPdf, TextLinesWhereTheLayoutPutsThem) {
    // The spaces and the tab around the serial must not shift the printed line or show up in its
    // text.
    ASSERT_TRUE(generate_label("  R04A1B2C3D4E5\t", label(), created_));
    const auto words = run("pdftotext -bbox " + quote(label().string()) + " -");
    ASSERT_EQ(words.status, 0) << words.out;
    std::vector<std::tuple<double, double, double, std::string>> found;
    for (const auto& line : lines_of(words.out)) {
        double x_min, y_min, x_max, y_max;
        // The report holds one word element per line. A line that does not give all four numbers
        // is markup and is skipped.
        if (std::sscanf(line.c_str(), " <word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">",
                        &x_min, &y_min, &x_max, &y_max) != 4)
            continue;
        const auto open = line.find('>') + 1;
        found.emplace_back(x_min, y_min, y_max, line.substr(open, line.find("</word>") - open));
    }
    // The serial number, "Pin:" and the pin itself, in that order. The checks below index into
    // this list.
    ASSERT_EQ(found.size(), 3u) << words.out;
    const double page = 65.19686;
    // 2.834646 is the number of points in a millimetre, so 3.3 mm is about 9.35 points.
    const double x = 3.3 * 2.834646;
    // pdftotext measures from the top; a Courier line's box spans the font size around its
    // baseline.
    EXPECT_EQ(std::get<3>(found[0]), "R04A1B2C3D4E5");
    EXPECT_NEAR(std::get<0>(found[0]), x, 0.05);
    // Subtracting the lower edge of the box from the page height turns it into a height above the
    // bottom. The 2 points allow for the gap between box edge and baseline, yet the lines are 2 mm
    // or 5.67 points apart, so they cannot be confused.
    EXPECT_NEAR(page - std::get<2>(found[0]), 18.7 * 2.834646, 2.0);
    EXPECT_EQ(std::get<3>(found[1]), "Pin:");
    EXPECT_NEAR(std::get<0>(found[1]), x, 0.05);
    EXPECT_NEAR(page - std::get<2>(found[1]), 16.7 * 2.834646, 2.0);
    // "Pin:" plus three spaces is seven Courier cells of 3.3 pt before the pin.
    EXPECT_EQ(std::get<3>(found[2]), "B2D4E5");
    // 9.35 + 7 * 3.3 is about 32.45 points from the left edge.
    EXPECT_NEAR(std::get<0>(found[2]), x + 7 * 3.3, 0.05);
}

TEST_F(LabelPdf, RefusedTextsWriteNoFile) {
    struct Case {
        std::string text;
        std::vector<std::string> chain;
    };
    // The first text has nine characters, but the two spaces do not count, which leaves 7. The
    // second is one character over the limit: 4 + 8 + 33 * 8 = 276 bits against 272.
    const std::vector<Case> cases = {
        {" 1234567 ",
         {"Creating barcode data from serial number",
          "Serial number too short. Expected at least 8 but got 7 non-whitespace."}},
        {std::string(33, 'q'),
         {"Generating QR code for data `" + std::string(33, 'q') + "`",
          "Data length = 276 bits, Max capacity = 272 bits"}},
    };
    for (const auto& c : cases) {
        auto r = generate_label(c.text, label(), created_);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.chain);
        // A refused text must leave no file behind, not even an empty one.
        EXPECT_FALSE(fs::exists(label())) << c.text;
    }
}

TEST_F(LabelFile, PlantedLinksAndForeignFilesAreRefusedAndLeftAlone) {
    const fs::path target = dir_ / "victim";
    // The content makes any write through a link visible.
    write_file(target, "precious");
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string cause;  // the cause under "Creating empty PDF file"
    };
    // Each entry plants something else at the label's path, and each must be refused with its own
    // cause under the same two outer messages.
    const std::vector<Case> cases = {
        {"symlink", [&] { fs::create_symlink(target, label()); },
         label().string() + " is a symbolic link"},
        {"dangling symlink", [&] { fs::create_symlink(dir_ / "nowhere", label()); },
         label().string() + " is a symbolic link"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(label().c_str(), 0666), 0); },
         label().string() + " is not a regular file"},
        {"directory", [&] { fs::create_directory(label()); },
         label().string() + " is not a regular file"},
        {"hard link", [&] { fs::create_hard_link(target, label()); },
         label().string() + " has other hard links"},
        {"foreign file",
         [&] {
             // Giving a file to another user needs root privileges, so this step fails when the
             // tests run as an ordinary user.
             write_file(label(), "precious");
             ASSERT_EQ(::chown(label().c_str(), 65534, 65534), 0);
         },
         label().string() + " belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // The call also has to return for the fifo, where a plain open for writing would wait for
        // a reader.
        auto r = generate_label("R04A1B2C3D4E5", label(), created_);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error().chain(),
            (std::vector<std::string>{"Generated 1in label ", "Creating empty PDF file", c.cause}));
        // Checked after each case: the symlink and the hard link both lead to this file. The next
        // check shows that the dangling link's target was not created.
        EXPECT_EQ(read_file(target), "precious");
        EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
        if (c.name == "foreign file") {
            EXPECT_EQ(read_file(label()), "precious");
        }
        // Removes the link itself, not what it points to, and also an empty directory, so the next
        // case finds the path free.
        fs::remove(label());
    }
}

TEST_F(LabelFile, OwnFileIsTruncatedAndNewFileFollowsUmask) {
    // The umask belongs to the whole process, so it is put back straight after the call that
    // depends on it.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(generate_label("R04A1B2C3D4E5", label(), created_));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(label().c_str(), &st), 0);
    // 0644 is what a creation mode of 0666 leaves under a umask of 022.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Much longer than a label, so a file that was overwritten without being truncated would keep
    // a tail of x characters and stay above the size limit below.
    write_file(label(), std::string(300'000, 'x'));
    ASSERT_TRUE(generate_label("R04A1B2C3D4E5", label(), created_));
    const std::string pdf = read_file(label());
    EXPECT_LT(pdf.size(), 100'000u);
    EXPECT_EQ(pdf.find("xxxx"), std::string::npos);
    EXPECT_EQ(run("qpdf --check " + quote(label().string())).status, 0);
}

TEST(LabelDirectory, TmpdirOrTmp) {
    const char* saved = std::getenv("TMPDIR");
    // Copied, because the pointer from getenv may no longer be valid once the variable is changed.
    const std::string keep = saved ? saved : "";
    ::unsetenv("TMPDIR");
    EXPECT_EQ(default_temp_dir() / kLabelFileName, fs::path("/tmp/orvit_pcb_serial_barcode.pdf"));
    ::setenv("TMPDIR", "/var/spool/labels", 1);
    // The value is returned as given. The test does not create this directory.
    EXPECT_EQ(default_temp_dir(), fs::path("/var/spool/labels"));
    ::setenv("TMPDIR", "", 1);
    // An empty variable counts as unset and does not give an empty path.
    EXPECT_EQ(default_temp_dir(), fs::path("/tmp"));
    // Unset and empty are different states, so the pointer decides how to restore and not the
    // copied text.
    if (saved) {
        ::setenv("TMPDIR", keep.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

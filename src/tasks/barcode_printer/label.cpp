#include "tasks/barcode_printer/label.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <hpdf.h>

#include <fmt/format.h>

#include "core/private_file.hpp"

namespace pellion::tasks::barcode_printer {
namespace {

// PDF lengths are in points, 72 to an inch of 25.4 mm, so 23 mm comes to about 65.2 points.
constexpr double kPointsPerMm = 2.834646;
constexpr double mm(double v) {
    return v * kPointsPerMm;
}

constexpr double kPageSide = mm(23.0);
constexpr double kImageX = mm(2.4);
constexpr double kImageY = mm(1.0);
// 300 pixels per inch, scaled by 0.75.
constexpr double kImagePointsPerPixel = 72.0 / 300.0 * 0.75;
constexpr double kTextX = mm(3.3);
// Baselines are measured up from the bottom edge, where PDF has its origin. The image of 264
// pixels at 0.18 points reaches from 1.0 to about 17.8 mm, so the PIN line lies on its white top
// margin and the serial above it.
constexpr double kSerialY = mm(18.7);
constexpr double kPinY = mm(16.7);
constexpr double kFontSize = 5.5;
constexpr std::size_t kWriteBuffer = 8 * 1024;

// libharu reports errors through a callback and the failing call's return value; the
// callback only remembers the last one for the message.
struct HpdfErrors {
    HPDF_STATUS error = HPDF_OK;
    HPDF_STATUS detail = 0;
};

void remember_error(HPDF_STATUS error, HPDF_STATUS detail, void* user) {
    auto* errors = static_cast<HpdfErrors*>(user);
    errors->error = error;
    errors->detail = detail;
}

core::Error writer_error(const HpdfErrors& errors, HPDF_STATUS status) {
    const HPDF_STATUS code = errors.error != HPDF_OK ? errors.error : status;
    return core::Error(fmt::format("PDF writer error 0x{:04X} (detail {})", code, errors.detail));
}

struct DocFree {
    void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};
using Doc = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocFree>;

HPDF_Date utc_date(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    HPDF_Date d{};
    // `tm` counts years from 1900 and months from 0: 124 and 2 become 2024 and 3.
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    d.hour = tm.tm_hour;
    d.minutes = tm.tm_min;
    d.seconds = tm.tm_sec;
    // Marks the time as UTC; the offset fields stay zero from the initialiser.
    d.ind = 'Z';
    return d;
}

}  // namespace

std::filesystem::path default_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    // An empty value would give an empty path, which names no folder.
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

core::Result<std::string> make_label(std::string_view text,
                                     std::chrono::system_clock::time_point created) {
    auto qr = encode_label_qr(text);
    if (!qr) return core::fail(fmt::format("Generating QR code for data `{}`", text), qr.error());
    const GreyImage image = rasterise(*qr);

    auto barcode = models::Barcode::from_str(text);
    if (!barcode) return core::fail("Creating barcode data from serial number", barcode.error());

    return core::with_context(render_square_label(image, *barcode, created),
                              "Generated 1in label ");
}

core::Result<void> generate_label(std::string_view text, const std::filesystem::path& path,
                                  std::chrono::system_clock::time_point created) {
    auto document = make_label(text, created);
    if (!document) return std::unexpected(std::move(document.error()));
    return core::with_context(write_label_file(path, *document), "Generated 1in label ");
}

core::Result<std::string> render_square_label(const GreyImage& image,
                                              const models::Barcode& barcode,
                                              std::chrono::system_clock::time_point created) {
    HpdfErrors errors;
    Doc doc(HPDF_New(remember_error, &errors));
    if (!doc)
        return core::fail("Creating PDF document", writer_error(errors, HPDF_FAILD_TO_ALLOC_MEM));
    HPDF_STATUS st = HPDF_OK;
    // Stored as they are: deflating 70 kB of samples would cost more than the rest of the
    // label together, and the file only travels over loopback.
    if (st == HPDF_OK) st = HPDF_SetCompressionMode(doc.get(), HPDF_COMP_NONE);
    if (st == HPDF_OK) st = HPDF_SetInfoAttr(doc.get(), HPDF_INFO_TITLE, kLabelTitle);
    if (st == HPDF_OK)
        st = HPDF_SetInfoDateAttr(doc.get(), HPDF_INFO_CREATION_DATE, utc_date(created));
    HPDF_Page page = st == HPDF_OK ? HPDF_AddPage(doc.get()) : nullptr;
    if (page == nullptr) return core::fail("Creating PDF page", writer_error(errors, st));
    if (st == HPDF_OK) st = HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(kPageSide));
    if (st == HPDF_OK) st = HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(kPageSide));

    HPDF_Image pdf_image = HPDF_LoadRawImageFromMem(
        doc.get(), image.samples.data(), static_cast<HPDF_UINT>(image.width),
        static_cast<HPDF_UINT>(image.height), HPDF_CS_DEVICE_GRAY, 8);
    if (pdf_image == nullptr)
        return core::fail("Adding QR code image to PDF", writer_error(errors, st));
    if (st == HPDF_OK)
        st = HPDF_Page_DrawImage(page, pdf_image, static_cast<HPDF_REAL>(kImageX),
                                 static_cast<HPDF_REAL>(kImageY),
                                 static_cast<HPDF_REAL>(image.width * kImagePointsPerPixel),
                                 static_cast<HPDF_REAL>(image.height * kImagePointsPerPixel));
    if (st != HPDF_OK) return core::fail("Drawing QR code image", writer_error(errors, st));

    HPDF_Font font = HPDF_GetFont(doc.get(), "Courier", nullptr);
    if (font == nullptr)
        return core::fail("Retrieving builtin font from PDF layer", writer_error(errors, st));

    const std::string pin_line = "Pin:   " + barcode.pin;
    const std::array<std::pair<const std::string*, double>, 2> lines = {
        std::pair{&barcode.serial, kSerialY}, std::pair{&pin_line, kPinY}};
    for (const auto& [text, y] : lines) {
        if (st == HPDF_OK) st = HPDF_Page_BeginText(page);
        if (st == HPDF_OK) st = HPDF_Page_SetFontAndSize(page, font, kFontSize);
        if (st == HPDF_OK)
            st = HPDF_Page_MoveTextPos(page, static_cast<HPDF_REAL>(kTextX),
                                       static_cast<HPDF_REAL>(y));
        if (st == HPDF_OK) st = HPDF_Page_ShowText(page, text->c_str());
        if (st == HPDF_OK) st = HPDF_Page_EndText(page);
    }
    if (st != HPDF_OK) return core::fail("Writing label text", writer_error(errors, st));

    st = HPDF_SaveToStream(doc.get());
    if (st != HPDF_OK) return core::fail("Saving PDF", writer_error(errors, st));
    std::string document;
    std::array<HPDF_BYTE, kWriteBuffer> buffer;
    for (;;) {
        HPDF_UINT32 size = buffer.size();
        st = HPDF_ReadFromStream(doc.get(), buffer.data(), &size);
        if (st != HPDF_OK && st != HPDF_STREAM_EOF)
            return core::fail("Saving PDF", writer_error(errors, st));
        document.append(reinterpret_cast<const char*>(buffer.data()), size);
        if (st == HPDF_STREAM_EOF) break;
    }
    return document;
}

core::Result<void> write_label_file(const std::filesystem::path& path, std::string_view document) {
    const std::string name = path.string();
    // Only our own plain file is replaced. The check cannot be raced into harm: what follows
    // replaces the name and never writes through it, and in a sticky folder such as /tmp the
    // kernel refuses to replace another user's entry anyway.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return core::fail("Creating empty PDF file",
                              core::Error(fmt::format("{} is a symbolic link", name)));
        if (!S_ISREG(st.st_mode))
            return core::fail("Creating empty PDF file",
                              core::Error(fmt::format("{} is not a regular file", name)));
        if (st.st_uid != ::geteuid())
            return core::fail("Creating empty PDF file",
                              core::Error(fmt::format("{} belongs to another user", name)));
        if (st.st_nlink != 1)
            return core::fail("Creating empty PDF file",
                              core::Error(fmt::format("{} has other hard links", name)));
    } else if (errno != ENOENT) {
        return core::fail("Creating empty PDF file", core::Error::from_errno(errno));
    }

    // A new file of a name nobody can guess, never an existing one (`replace_file`); 0666
    // before the umask, as the label always had. Readers see the old label or the new one,
    // never a part; on a failure (a full folder) the old one stays.
    auto replaced = core::replace_file(path, document, {.mode = 0666, .less_umask = true});
    if (!replaced) return core::fail("Saving PDF", std::move(replaced.error()));
    return {};
}

}  // namespace pellion::tasks::barcode_printer

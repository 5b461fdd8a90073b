#pragma once

// Running the command-line tools that check our output from the outside (poppler, zbar).

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace pellion::testing {

struct Command {
    int status;
    std::string out;
};

// Quotes one argument for the shell.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line (arguments already quoted) and collects its output.
inline Command run(const std::string& cmd, bool with_stderr = true) {
    const std::string line = cmd + (with_stderr ? " 2>&1" : " 2>/dev/null");
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
    const int status = ::pclose(pipe.release());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The text of the QR symbol on a label PDF, as zbarimg reads it from a 600 dpi rendering
// written beside the PDF; empty when nothing is found.
inline std::string decode_label_qr(const std::filesystem::path& pdf) {
    const std::string png = pdf.string() + ".page";
    if (run("pdftoppm -r 600 -png -singlefile " + quote(pdf.string()) + " " + quote(png)).status)
        return {};
    return run("zbarimg -q --raw -Sbinary " + quote(png + ".png"), false).out;
}

}  // namespace pellion::testing

/*
 * Whole files pass in and out as strings in binary mode, so newlines are not translated.
 */
#pragma once

// Reading and writing whole files in tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace pellion::testing {

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A final newline adds no entry, but blank lines inside are kept: "a\n\nb\n" gives "a", "", "b".
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The message of a station log line: the part after " > ".
inline std::string message_of(const std::string& line) {
    // The first separator counts: "x > a > b" gives "a > b".
    const auto at = line.find(" > ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    return lines_of(read_file(path));
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace pellion::testing

#pragma once

// Figures the bench programs print.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace pellion::bench {

inline double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The value at fraction `p` (0..1) of the sorted samples, nearest rank.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One row of the summary table that scripts/bench gathers from every program's output.
inline void table_row(const std::string& what, const std::string& figure,
                      const std::string& target) {
    std::printf("row|%s|%s|%s\n", what.c_str(), figure.c_str(), target.c_str());
}

}  // namespace pellion::bench

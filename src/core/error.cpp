#include "core/error.hpp"

namespace pellion::core {

std::string Error::one_line() const {
    std::string out;
    for (const auto& m : chain_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

std::string Error::full() const {
    // Needs a non-empty chain, which an Error lacks once moved from.
    std::string out = chain_.front();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            out += "\n    ";
            out += chain_[i];
        }
    }
    return out;
}

}  // namespace pellion::core

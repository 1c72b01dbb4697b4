#include "app/explorer/chain_figures.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/biguint.hpp"

namespace ozra::app::explorer {

namespace {

// The nearest double: glibc's strtod rounds decimal text correctly.
double nearest_double(const BigUint& value) { return std::strtod(value.to_decimal().c_str(), nullptr); }

}  // namespace

std::string difficulty_label(const Hash32& target) {
    // POW_LIMIT is 2^230 - 1: the numerator is the count of hashes at or below it.
    const double numerator = nearest_double(BigUint::from_hash(consensus::POW_LIMIT) + BigUint(1));
    const double denominator = nearest_double(BigUint::from_hash(target) + BigUint(1));
    const double ratio = numerator / denominator;
    // 2^230 has 70 digits; fixed notation never needs more than that.
    char text[96];
    std::snprintf(text, sizeof text, ratio >= 100.0 ? "%.0f" : "%.2f", ratio);
    return std::string(text) + "\xC3\x97";
}

}  // namespace ozra::app::explorer

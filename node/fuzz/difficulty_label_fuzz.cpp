// The difficulty text of a target taken from a header: 2^230 / (target + 1),
// each side rounded to the nearest double first. Beyond "no crash" the text
// is compared with a model that rounds the 257-bit target + 1 to 53 bits by
// hand (ties to even) and prints the ratio the documented way: two decimals
// below 100, none from 100 on, then "×".
//
// Coverage: node/src/app/explorer/chain_figures.cpp

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/explorer/chain_figures.hpp"

namespace {

// target + 1 as the nearest double.
double nearest_after_increment(const ozra::Hash32& target) {
    std::array<std::uint8_t, 33> n{};  // big-endian, one byte for the carry
    for (std::size_t i = 0; i < 32; ++i) n[i + 1] = target[i];
    for (std::size_t i = 33; i-- > 0;) {
        if (++n[i] != 0) break;
    }
    auto bit = [&](int k) { return (n[32 - k / 8] >> (k % 8)) & 1; };  // bit k, 0 the lowest
    int length = 264;
    while (length > 0 && !bit(length - 1)) --length;
    if (length <= 53) {
        std::uint64_t value = 0;
        for (int k = length - 1; k >= 0; --k) value = value << 1 | static_cast<std::uint64_t>(bit(k));
        return static_cast<double>(value);
    }
    std::uint64_t mantissa = 0;
    for (int k = length - 1; k >= length - 53; --k) mantissa = mantissa << 1 | static_cast<std::uint64_t>(bit(k));
    const int below = length - 53;
    const bool half = bit(below - 1);
    bool rest = false;
    for (int k = below - 2; k >= 0; --k) rest = rest || bit(k);
    if (half && (rest || (mantissa & 1))) ++mantissa;
    return std::ldexp(static_cast<double>(mantissa), below);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ozra::Hash32 target{};
    for (std::size_t i = 0; i < target.size() && i < size; ++i) target[i] = data[i];
    const double ratio = std::ldexp(1.0, 230) / nearest_after_increment(target);
    char text[96];
    std::snprintf(text, sizeof text, ratio >= 100.0 ? "%.0f" : "%.2f", ratio);
    if (ozra::app::explorer::difficulty_label(target) != std::string(text) + "\xC3\x97") __builtin_trap();
    return 0;
}

#pragma once
// The one home of checked and saturating u64 arithmetic. Checked forms return
// nothing on overflow so that each caller decides what an overflow means (the
// consensus rules map it to their arithmetic error); saturating forms clamp,
// for display totals and deadlines that may sit at the top of the range.

#include <cstdint>
#include <limits>
#include <optional>

namespace ozra {

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

inline std::optional<std::uint64_t> checked_sub(std::uint64_t a, std::uint64_t b) {
    if (b > a) return std::nullopt;
    return a - b;
}

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// Adds b to *acc in place; leaves *acc unchanged and returns false on overflow.
inline bool add_into(std::uint64_t& acc, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_add_overflow(acc, b, &out)) return false;
    acc = out;
    return true;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace ozra

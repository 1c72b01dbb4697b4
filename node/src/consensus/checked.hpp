#pragma once
// u64 arithmetic that reports overflow and underflow as the consensus
// arithmetic error instead of wrapping; the arithmetic itself lives in base.

#include <cstdint>

#include "base/checked_math.hpp"
#include "consensus/error.hpp"

namespace ozra::consensus {

inline CResult<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    const auto out = ozra::checked_add(a, b);
    if (!out) return arithmetic_error();
    return *out;
}

inline CResult<std::uint64_t> checked_sub(std::uint64_t a, std::uint64_t b) {
    const auto out = ozra::checked_sub(a, b);
    if (!out) return arithmetic_error();
    return *out;
}

inline CResult<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    const auto out = ozra::checked_mul(a, b);
    if (!out) return arithmetic_error();
    return *out;
}

inline CResult<std::uint64_t> checked_div(std::uint64_t a, std::uint64_t b) {
    if (b == 0) return arithmetic_error();
    return a / b;
}

inline CResult<std::uint32_t> checked_u32(std::uint64_t v) {
    if (v > 0xffffffffULL) return arithmetic_error();
    return static_cast<std::uint32_t>(v);
}

}  // namespace ozra::consensus

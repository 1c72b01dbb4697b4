#pragma once
// u64 arithmetic that reports overflow and underflow as the consensus
// arithmetic error instead of wrapping.

#include <cstdint>

#include "consensus/error.hpp"

namespace ozra::consensus {

inline CResult<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return arithmetic_error();
    return out;
}

inline CResult<std::uint64_t> checked_sub(std::uint64_t a, std::uint64_t b) {
    if (b > a) return arithmetic_error();
    return a - b;
}

inline CResult<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return arithmetic_error();
    return out;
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

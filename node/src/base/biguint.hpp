#pragma once
// A 512-bit unsigned integer: targets, block work and its sums, lottery
// thresholds and the difficulty product all fit with room to spare (cumulative
// work stays below 2^320 for any chain with u64 heights). It is a plain value
// with no allocation and no heavy header; division and decimal text go through
// Boost.Multiprecision inside the implementation file only.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace ozra {

class BigUint {
public:
    static constexpr int limb_count = 8;
    using Limbs = std::array<std::uint64_t, limb_count>;  // least significant first

    constexpr BigUint() = default;
    constexpr BigUint(std::uint64_t v) : limbs_{v, 0, 0, 0, 0, 0, 0, 0} {}

    static BigUint from_u128(unsigned __int128 v);
    // Big-endian bytes of any length up to 64 (leading zeros allowed).
    static BigUint from_be_bytes(ByteView bytes);
    static BigUint from_hash(const Hash32& h) { return from_be_bytes(h); }
    static BigUint power_of_two(unsigned bits);
    static std::optional<BigUint> from_decimal(std::string_view text);

    // Big-endian bytes without leading zero bytes; zero is the single byte 0x00.
    Bytes to_be_bytes_minimal() const;
    // The low 256 bits as 32 big-endian bytes; nullopt when the value needs more.
    std::optional<Hash32> to_hash() const;
    std::string to_decimal() const;
    unsigned bit_length() const;
    bool is_zero() const;
    // The low 64 bits.
    std::uint64_t low_u64() const { return limbs_[0]; }
    bool fits_u64() const;

    BigUint& operator+=(const BigUint& o);
    BigUint& operator-=(const BigUint& o);  // wraps modulo 2^512
    BigUint& operator*=(const BigUint& o);  // truncated to 512 bits
    BigUint& operator<<=(unsigned bits);
    BigUint& operator>>=(unsigned bits);

    friend BigUint operator+(BigUint a, const BigUint& b) { return a += b; }
    friend BigUint operator-(BigUint a, const BigUint& b) { return a -= b; }
    friend BigUint operator*(BigUint a, const BigUint& b) { return a *= b; }
    friend BigUint operator<<(BigUint a, unsigned bits) { return a <<= bits; }
    friend BigUint operator>>(BigUint a, unsigned bits) { return a >>= bits; }
    // Division by zero yields zero; callers guard against it.
    friend BigUint operator/(const BigUint& a, const BigUint& b);
    friend BigUint operator%(const BigUint& a, const BigUint& b);

    friend bool operator==(const BigUint& a, const BigUint& b) = default;
    friend std::strong_ordering operator<=>(const BigUint& a, const BigUint& b);

    const Limbs& limbs() const { return limbs_; }

private:
    Limbs limbs_{};
};

}  // namespace ozra

/*
 * Does 512-bit unsigned arithmetic on eight 64-bit limbs, least significant first. Sums,
 * differences, products, shifts and comparisons work on the limbs directly, and the first three
 * wrap modulo 2^512. Division, remainder and decimal output convert to a Boost integer of the same
 * width through to_wide; quotients and remainders come back through from_wide as big-endian bytes.
 */
#include "base/biguint.hpp"

#include <boost/multiprecision/cpp_int.hpp>

namespace ozra {
namespace {

using Wide = boost::multiprecision::uint512_t;

Wide to_wide(const BigUint& v) {
    Wide out = 0;
    for (int i = BigUint::limb_count - 1; i >= 0; --i) {
        out <<= 64;
        out |= v.limbs()[i];
    }
    return out;
}

BigUint from_wide(Wide v) {
    Bytes be(64);
    for (int i = 0; i < 64; ++i) {
        be[63 - i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
    return BigUint::from_be_bytes(be);
}

}  // namespace

BigUint BigUint::from_u128(unsigned __int128 v) {
    BigUint out;
    out.limbs_[0] = static_cast<std::uint64_t>(v);
    out.limbs_[1] = static_cast<std::uint64_t>(v >> 64);
    return out;
}

BigUint BigUint::from_be_bytes(ByteView bytes) {
    BigUint out;
    std::size_t n = bytes.size();
    // Counts from the last byte, so i is the byte's weight: i = 9 fills bits 8 to 15 of limb 1. Of
    // input longer than 64 bytes only the last 64 count.
    for (std::size_t i = 0; i < n && i < 64; ++i) {
        std::uint8_t byte = bytes[n - 1 - i];
        out.limbs_[i / 8] |= std::uint64_t{byte} << (8 * (i % 8));
    }
    return out;
}

BigUint BigUint::power_of_two(unsigned bits) {
    BigUint out;
    // Bit 70 is bit 6 of limb 1; 512 and above give zero.
    if (bits < 512) out.limbs_[bits / 64] = std::uint64_t{1} << (bits % 64);
    return out;
}

std::optional<BigUint> BigUint::from_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    BigUint out;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        BigUint next = out * BigUint(10) + BigUint(static_cast<std::uint64_t>(c - '0'));
        if (next < out) return std::nullopt;
        // A value of at most 508 bits, times ten plus nine, stays below 2^512, so an accepted step
        // cannot have wrapped. The comparison above alone would miss some wraps.
        if (out.bit_length() > 508) return std::nullopt;
        out = next;
    }
    return out;
}

Bytes BigUint::to_be_bytes_minimal() const {
    Bytes out;
    bool started = false;
    for (int i = 63; i >= 0; --i) {
        std::uint8_t byte = static_cast<std::uint8_t>(limbs_[i / 8] >> (8 * (i % 8)));
        if (byte != 0) started = true;
        if (started) out.push_back(byte);
    }
    if (out.empty()) out.push_back(0);
    return out;
}

std::optional<Hash32> BigUint::to_hash() const {
    for (int i = 4; i < limb_count; ++i)
        if (limbs_[i] != 0) return std::nullopt;
    Hash32 out{};
    for (int i = 0; i < 32; ++i) out[31 - i] = static_cast<std::uint8_t>(limbs_[i / 8] >> (8 * (i % 8)));
    return out;
}

std::string BigUint::to_decimal() const { return to_wide(*this).str(); }

unsigned BigUint::bit_length() const {
    // __builtin_clzll is undefined for 0, so only a nonzero limb reaches it. If limb 1 is 1 and
    // the higher limbs are 0, the result is 64 + 64 - 63 = 65.
    for (int i = limb_count - 1; i >= 0; --i)
        if (limbs_[i] != 0) return static_cast<unsigned>(64 * i + 64 - __builtin_clzll(limbs_[i]));
    return 0;
}

bool BigUint::is_zero() const { return bit_length() == 0; }

bool BigUint::fits_u64() const { return bit_length() <= 64; }

BigUint& BigUint::operator+=(const BigUint& o) {
    unsigned __int128 carry = 0;
    for (int i = 0; i < limb_count; ++i) {
        carry += static_cast<unsigned __int128>(limbs_[i]) + o.limbs_[i];
        limbs_[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    return *this;
}

BigUint& BigUint::operator-=(const BigUint& o) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < limb_count; ++i) {
        std::uint64_t a = limbs_[i];
        std::uint64_t d = a - o.limbs_[i] - borrow;
        // Equal limbs borrow only when a borrow came in: 5 - 5 - 1 wraps to all ones and passes 1
        // on. This runs before the store, so x -= x works.
        borrow = (a < o.limbs_[i] || (a == o.limbs_[i] && borrow)) ? 1 : 0;
        limbs_[i] = d;
    }
    return *this;
}

BigUint& BigUint::operator*=(const BigUint& o) {
    // Collecting into a separate array leaves both operands intact while they are read, so x *= x
    // works.
    Limbs result{};
    for (int i = 0; i < limb_count; ++i) {
        if (limbs_[i] == 0) continue;
        unsigned __int128 carry = 0;
        for (int j = 0; i + j < limb_count; ++j) {
            // At most (2^64 - 1)^2 + 2 * (2^64 - 1) = 2^128 - 1, so carry cannot overflow.
            carry += static_cast<unsigned __int128>(limbs_[i]) * o.limbs_[j] + result[i + j];
            result[i + j] = static_cast<std::uint64_t>(carry);
            carry >>= 64;
        }
    }
    limbs_ = result;
    return *this;
}

BigUint& BigUint::operator<<=(unsigned bits) {
    if (bits >= 512) {
        limbs_ = {};
        return *this;
    }
    const unsigned whole = bits / 64, part = bits % 64;
    // Runs from the top down because each limb is built from itself or lower ones, which must
    // still hold their old values. Shifting by 68 makes limb 2 from limb 1 << 4 and limb 0 >> 60.
    for (int i = limb_count - 1; i >= 0; --i) {
        std::uint64_t v = 0;
        int src = i - static_cast<int>(whole);
        if (src >= 0) {
            v = limbs_[src] << part;
            // Without the test on part, a whole-limb shift would shift by 64, which is undefined.
            if (part && src > 0) v |= limbs_[src - 1] >> (64 - part);
        }
        limbs_[i] = v;
    }
    return *this;
}

BigUint& BigUint::operator>>=(unsigned bits) {
    if (bits >= 512) {
        limbs_ = {};
        return *this;
    }
    const unsigned whole = bits / 64, part = bits % 64;
    // Runs upward, since the sources lie at or above the limb being written.
    for (int i = 0; i < limb_count; ++i) {
        std::uint64_t v = 0;
        unsigned src = i + whole;
        if (src < limb_count) {
            v = limbs_[src] >> part;
            if (part && src + 1 < limb_count) v |= limbs_[src + 1] << (64 - part);
        }
        limbs_[i] = v;
    }
    return *this;
}

BigUint operator/(const BigUint& a, const BigUint& b) {
    if (b.is_zero()) return BigUint();
    return from_wide(to_wide(a) / to_wide(b));
}

BigUint operator%(const BigUint& a, const BigUint& b) {
    if (b.is_zero()) return BigUint();
    return from_wide(to_wide(a) % to_wide(b));
}

std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) {
    for (int i = BigUint::limb_count - 1; i >= 0; --i) {
        if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
}

}  // namespace ozra

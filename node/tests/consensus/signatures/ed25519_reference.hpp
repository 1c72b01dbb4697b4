#pragma once
// Textbook big-integer arithmetic for Ed25519, independent of the node's field
// code: the reference that the decoding and edge-signature tests compare with.

#include <openssl/sha.h>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/bytes.hpp"

namespace ozra::consensus::ed25519_reference {

using boost::multiprecision::cpp_int;

inline const cpp_int& field_prime() {
    static const cpp_int p = (cpp_int(1) << 255) - 19;
    return p;
}

inline const cpp_int& group_order() {
    static const cpp_int l = (cpp_int(1) << 252) + cpp_int("27742317777372353535851937790883648493");
    return l;
}

inline cpp_int from_le(ByteView bytes) {
    cpp_int out = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) out = (out << 8) | bytes[i];
    return out;
}

inline Hash32 to_le(cpp_int value) {
    Hash32 out{};
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
    return out;
}

inline cpp_int power(const cpp_int& base, const cpp_int& exponent) {
    return boost::multiprecision::powm(base, exponent, field_prime());
}

// RFC 8032 section 5.1.3.
inline bool decodes(const Hash32& encoding) {
    const cpp_int& p = field_prime();
    Hash32 y_bytes = encoding;
    y_bytes[31] &= 0x7f;
    const bool sign = (encoding[31] & 0x80) != 0;
    const cpp_int y = from_le(y_bytes);
    if (y >= p) return false;
    const cpp_int d = (p - (cpp_int(121665) * power(121666, p - 2)) % p) % p;
    const cpp_int u = (y * y + p - 1) % p;
    const cpp_int v = (d * y * y + 1) % p;
    if (u == 0) return !sign;
    const cpp_int quotient = u * power(v, p - 2) % p;
    return power(quotient, (p - 1) / 2) == 1;
}

// k = SHA-512(R | A | M) as a little-endian integer, reduced modulo L.
inline cpp_int challenge(ByteView r, const Hash32& public_key, ByteView message) {
    Bytes data(r.begin(), r.end());
    data.insert(data.end(), public_key.begin(), public_key.end());
    data.insert(data.end(), message.begin(), message.end());
    std::uint8_t digest[64];
    SHA512(data.data(), data.size(), digest);
    return from_le(ByteView(digest, 64)) % group_order();
}

// The secret scalar of an RFC 8032 seed: the clamped first half of SHA-512(seed).
inline cpp_int secret_scalar(const Hash32& seed) {
    std::uint8_t digest[64];
    SHA512(seed.data(), seed.size(), digest);
    digest[0] &= 248;
    digest[31] &= 127;
    digest[31] |= 64;
    return from_le(ByteView(digest, 32));
}

}  // namespace ozra::consensus::ed25519_reference

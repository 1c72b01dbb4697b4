#pragma once
// Textbook big-integer arithmetic for Ed25519, independent of the node's field
// code: the reference that the decoding and edge-signature tests compare with.

#include <openssl/sha.h>

#include <optional>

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

// Affine points of the curve -x^2 + y^2 = 1 + d x^2 y^2, textbook formulas.
struct Point {
    cpp_int x, y;
    friend bool operator==(const Point&, const Point&) = default;
};

inline cpp_int mod_p(const cpp_int& v) {
    const cpp_int r = v % field_prime();
    return r < 0 ? r + field_prime() : r;
}

inline cpp_int inverse(const cpp_int& v) { return power(mod_p(v), field_prime() - 2); }

inline const cpp_int& curve_d() {
    static const cpp_int d = mod_p(-cpp_int(121665) * inverse(121666));
    return d;
}

// A square root modulo p (p = 5 mod 8), or -1 when there is none.
inline cpp_int square_root(const cpp_int& a) {
    const cpp_int& p = field_prime();
    cpp_int r = power(mod_p(a), (p + 3) / 8);
    if (mod_p(r * r - a) == 0) return r;
    r = mod_p(r * power(2, (p - 1) / 4));
    if (mod_p(r * r - a) == 0) return r;
    return -1;
}

// RFC 8032 section 5.1.3, with the point; nothing for a refused encoding.
inline std::optional<Point> decode_point(const Hash32& encoding) {
    if (!decodes(encoding)) return std::nullopt;
    Hash32 y_bytes = encoding;
    y_bytes[31] &= 0x7f;
    const cpp_int y = from_le(y_bytes);
    const cpp_int x2 = mod_p((y * y - 1) * inverse(curve_d() * y * y + 1));
    cpp_int x = square_root(x2);
    if (x < 0) return std::nullopt;
    if ((x & 1) != ((encoding[31] >> 7) & 1)) x = mod_p(-x);
    return Point{x, y};
}

inline Hash32 encode_point(const Point& point) {
    Hash32 out = to_le(point.y);
    if ((point.x & 1) != 0) out[31] |= 0x80;
    return out;
}

inline Point add(const Point& a, const Point& b) {
    const cpp_int t = mod_p(curve_d() * a.x * b.x * a.y * b.y);
    return Point{mod_p((a.x * b.y + b.x * a.y) * inverse(1 + t)), mod_p((a.y * b.y + a.x * b.x) * inverse(1 - t))};
}

inline Point identity_point() { return Point{0, 1}; }

// A point of order 8: its double is (sqrt(-1), 0), so x^2 = -y^2, and the
// curve equation becomes d y^4 + 2 y^2 - 1 = 0.
inline Point order_eight_point() {
    const cpp_int& d = curve_d();
    const cpp_int root = square_root(1 + d);
    for (const cpp_int& y2 : {mod_p((-1 + root) * inverse(d)), mod_p((-1 - root) * inverse(d))}) {
        const cpp_int y = square_root(y2);
        const cpp_int x = y < 0 ? cpp_int(-1) : square_root(mod_p(-y2));
        if (y >= 0 && x >= 0) return Point{x, y};
    }
    return identity_point();
}

}  // namespace ozra::consensus::ed25519_reference

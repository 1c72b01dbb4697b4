#include "consensus/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "consensus/types.hpp"

namespace ozra::consensus {
namespace {

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, only as much as the
// decoding test needs. It runs on the failure path, so clarity wins over speed.
using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 LIMB_MASK = (u64{1} << 51) - 1;

struct Fe {
    u64 v[5];
};

// The low 255 bits of 32 little-endian bytes; the top bit is not part of y.
Fe fe_from_bytes(const std::uint8_t* s) {
    const u64 w0 = read_u64_le(s), w1 = read_u64_le(s + 8), w2 = read_u64_le(s + 16), w3 = read_u64_le(s + 24);
    return Fe{{w0 & LIMB_MASK, ((w0 >> 51) | (w1 << 13)) & LIMB_MASK, ((w1 >> 38) | (w2 << 26)) & LIMB_MASK,
               ((w2 >> 25) | (w3 << 39)) & LIMB_MASK, (w3 >> 12) & LIMB_MASK}};
}

Fe fe_small(u64 value) { return Fe{{value, 0, 0, 0, 0}}; }

void fe_carry(Fe& f) {
    for (int i = 0; i < 4; ++i) {
        f.v[i + 1] += f.v[i] >> 51;
        f.v[i] &= LIMB_MASK;
    }
    const u64 top = f.v[4] >> 51;
    f.v[4] &= LIMB_MASK;
    f.v[0] += 19 * top;
}

Fe fe_add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    fe_carry(r);
    return r;
}

Fe fe_sub(const Fe& a, const Fe& b) {
    // Adds 2p first so that no limb goes below zero.
    constexpr u64 two_p[5] = {0xFFFFFFFFFFFDAULL, 0xFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFEULL,
                              0xFFFFFFFFFFFFEULL};
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
    fe_carry(r);
    return r;
}

// Carries the five wide column sums of a product down to 51-bit limbs; the
// carry out of the top limb wraps around times 19 (2^255 = 19 mod p).
inline Fe fe_reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe out;
    r1 += static_cast<u64>(r0 >> 51);
    out.v[0] = static_cast<u64>(r0) & LIMB_MASK;
    r2 += static_cast<u64>(r1 >> 51);
    out.v[1] = static_cast<u64>(r1) & LIMB_MASK;
    r3 += static_cast<u64>(r2 >> 51);
    out.v[2] = static_cast<u64>(r2) & LIMB_MASK;
    r4 += static_cast<u64>(r3 >> 51);
    out.v[3] = static_cast<u64>(r3) & LIMB_MASK;
    const u128 top = r4 >> 51;
    out.v[4] = static_cast<u64>(r4) & LIMB_MASK;
    const u128 low = out.v[0] + top * 19;
    out.v[0] = static_cast<u64>(low) & LIMB_MASK;
    out.v[1] += static_cast<u64>(low >> 51);
    return out;
}

Fe fe_mul(const Fe& a, const Fe& b) {
    const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
    const u64 *x = a.v, *y = b.v;
    u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * b4 + (u128)x[2] * b3 + (u128)x[3] * b2 + (u128)x[4] * b1;
    u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * b4 + (u128)x[3] * b3 + (u128)x[4] * b2;
    u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * b4 + (u128)x[4] * b3;
    u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * b4;
    u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

// a * a with the symmetric products counted once.
Fe fe_sq(const Fe& a) {
    const u64* x = a.v;
    const u64 d0 = 2 * x[0], d1 = 2 * x[1], d3_19 = 38 * x[3], x4_19 = 19 * x[4], d4_19 = 38 * x[4];
    const u128 r0 = (u128)x[0] * x[0] + (u128)x[1] * d4_19 + (u128)x[2] * d3_19;
    u128 r1 = (u128)d0 * x[1] + (u128)x[2] * d4_19 + (u128)x[3] * (19 * x[3]);
    u128 r2 = (u128)d0 * x[2] + (u128)x[1] * x[1] + (u128)x[3] * d4_19;
    u128 r3 = (u128)d0 * x[3] + (u128)d1 * x[2] + (u128)x[4] * x4_19;
    u128 r4 = (u128)d0 * x[4] + (u128)d1 * x[3] + (u128)x[2] * x[2];
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

// The unique representative below p, as 32 little-endian bytes.
Hash32 fe_to_bytes(Fe f) {
    for (int pass = 0; pass < 3; ++pass) fe_carry(f);
    // Every limb is now below 2^51, so f < 2^255; subtract p once when f >= p,
    // which is when f + 19 reaches 2^255.
    u64 q = (f.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (f.v[i] + q) >> 51;
    f.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        f.v[i + 1] += f.v[i] >> 51;
        f.v[i] &= LIMB_MASK;
    }
    f.v[4] &= LIMB_MASK;
    const u64 w[4] = {f.v[0] | (f.v[1] << 51), (f.v[1] >> 13) | (f.v[2] << 38), (f.v[2] >> 26) | (f.v[3] << 25),
                      (f.v[3] >> 39) | (f.v[4] << 12)};
    Hash32 out;
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
    return out;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

// a^e for an exponent given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const Hash32& exponent) {
    Fe r = fe_small(1);
    for (int bit = 255; bit >= 0; --bit) {
        r = fe_mul(r, r);
        if ((exponent[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
    }
    return r;
}

constexpr Hash32 little_endian_all_ones(std::uint8_t low, std::uint8_t high) {
    Hash32 out{};
    out[0] = low;
    for (int i = 1; i < 31; ++i) out[i] = 0xff;
    out[31] = high;
    return out;
}

constexpr Hash32 P_MINUS_2 = little_endian_all_ones(0xeb, 0x7f);          // 2^255 - 21
constexpr Hash32 P_MINUS_1_BYTES = little_endian_all_ones(0xec, 0x7f);    // p - 1, the y of (0, -1)

Fe fe_invert(const Fe& a) { return fe_pow(a, P_MINUS_2); }

Fe fe_square_times(Fe a, int times) {
    for (int i = 0; i < times; ++i) a = fe_sq(a);
    return a;
}

// a^((p - 1) / 2): 1 for a non-zero square, p - 1 for a non-square. The
// exponent 2^254 - 10 is 4 (2^252 - 3) + 2, and a^(2^252 - 3) comes from the
// usual chain of 252 squarings and 11 multiplications, on the path that
// every refused signature takes.
Fe fe_legendre(const Fe& a) {
    const Fe a2 = fe_sq(a);
    const Fe a9 = fe_mul(a, fe_square_times(a2, 2));
    const Fe a11 = fe_mul(a2, a9);
    const Fe e5 = fe_mul(a9, fe_sq(a11));             // 2^5 - 1
    const Fe e10 = fe_mul(fe_square_times(e5, 5), e5);       // 2^10 - 1
    const Fe e20 = fe_mul(fe_square_times(e10, 10), e10);    // 2^20 - 1
    const Fe e40 = fe_mul(fe_square_times(e20, 20), e20);    // 2^40 - 1
    const Fe e50 = fe_mul(fe_square_times(e40, 10), e10);    // 2^50 - 1
    const Fe e100 = fe_mul(fe_square_times(e50, 50), e50);   // 2^100 - 1
    const Fe e200 = fe_mul(fe_square_times(e100, 100), e100);  // 2^200 - 1
    const Fe e250 = fe_mul(fe_square_times(e200, 50), e50);  // 2^250 - 1
    const Fe e252_3 = fe_mul(fe_square_times(e250, 2), a);   // 2^252 - 3
    return fe_mul(fe_square_times(e252_3, 2), a2);
}

// The curve constant d = -121665 / 121666.
const Fe& curve_d() {
    static const Fe d = fe_sub(fe_small(0), fe_mul(fe_small(121665), fe_invert(fe_small(121666))));
    return d;
}

// y (the low 255 bits) is at least p exactly when bytes 1..30 are all 0xff,
// the top byte without its sign bit is 0x7f and byte 0 is at least 0xed.
bool y_at_least_p(const Hash32& key) {
    if ((key[31] & 0x7f) != 0x7f || key[0] < 0xed) return false;
    for (int i = 1; i < 31; ++i)
        if (key[i] != 0xff) return false;
    return true;
}

// x = 0 exactly for y = 1 and y = p - 1; such a point has no negative twin,
// so its encoding must not carry the sign bit.
bool zero_x_with_sign(const Hash32& key) {
    if ((key[31] & 0x80) == 0) return false;
    Hash32 y = key;
    y[31] &= 0x7f;
    Hash32 one{};
    one[0] = 1;
    return y == one || y == P_MINUS_1_BYTES;
}

// The encoding rules that verification itself does not enforce; the square
// root test is left to the failure path.
bool encoding_is_canonical(const Hash32& key) { return !y_at_least_p(key) && !zero_x_with_sign(key); }

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One fresh key and context per call: a context reused for another key can
// keep the old key.
bool openssl_verify(const Hash32& public_key, ByteView message, ByteView signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

}  // namespace

bool ed25519_fast_path_accepts(const Hash32& public_key, ByteView message, ByteView signature) {
    // sodium_init picks the library's fastest code for this processor; it is
    // safe to call from several threads and only the first call does work.
    static const bool ready = sodium_init() >= 0;
    return ready && signature.size() == SIGNATURE_LENGTH &&
           crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

CStatus ed25519_verify_full(const Hash32& public_key, ByteView message, ByteView signature) {
    if (!encoding_is_canonical(public_key)) return invalid("invalid Ed25519 public key");
    if (signature.size() != SIGNATURE_LENGTH) {
        if (!ed25519_public_key_decodes(public_key)) return invalid("invalid Ed25519 public key");
        return invalid("invalid Ed25519 signature length");
    }
    if (!openssl_verify(public_key, message, signature)) {
        if (!ed25519_public_key_decodes(public_key)) return invalid("invalid Ed25519 public key");
        return invalid("invalid Ed25519 signature");
    }
    return {};
}

bool ed25519_public_key_decodes(const Hash32& public_key) {
    if (!encoding_is_canonical(public_key)) return false;
    // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1; v never vanishes because
    // -1/d is not a square. x exists when u is 0 or u / v is a square, that is
    // when u v is (v and 1/v are squares together): one power, no inversion.
    const Fe y = fe_from_bytes(public_key.data());
    const Fe yy = fe_mul(y, y);
    const Fe u = fe_sub(yy, fe_small(1));
    if (fe_equal(u, fe_small(0))) return true;
    const Fe v = fe_add(fe_mul(curve_d(), yy), fe_small(1));
    return fe_equal(fe_legendre(fe_mul(u, v)), fe_small(1));
}

CStatus ed25519_verify(const Hash32& public_key, ByteView message, ByteView signature) {
    // libsodium checks the same equation but also refuses small-order keys
    // and commitments, which this chain accepts: its acceptance is final, its
    // refusal is not.
    if (encoding_is_canonical(public_key) && ed25519_fast_path_accepts(public_key, message, signature)) return {};
    return ed25519_verify_full(public_key, message, signature);
}

}  // namespace ozra::consensus

// The fast Ed25519 path against the full check. The input picks a key, a
// commitment R and a scalar S, each either raw bytes or built: honest keys and
// commitments, points of small order, honest points plus a small-order point
// (mixed order), non-canonical encodings, and S computed to satisfy the
// equation, then moved by multiples of the group order or a small step.
// Whatever the fast path accepts the full check must accept, and the combined
// verdict must be the full check's.
//
// Coverage: node/src/consensus/ed25519.cpp

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "consensus/ed25519.hpp"
#include "consensus/signatures/ed25519_reference.hpp"

namespace {

using namespace ozra;
using namespace ozra::consensus;
namespace ref = ozra::consensus::ed25519_reference;
using ref::cpp_int;

constexpr int KEYS = 8;

// A key pair from a seed, through OpenSSL: its public key and secret scalar.
struct Pair {
    Hash32 public_key;
    cpp_int scalar;
    ref::Point point;
};

Pair make_pair(std::uint8_t n) {
    Hash32 seed{};
    seed[0] = n;
    seed[31] = 0xa5;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    Pair pair;
    std::size_t size = pair.public_key.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pair.public_key.data(), &size) != 1) __builtin_trap();
    EVP_PKEY_free(key);
    pair.scalar = ref::secret_scalar(seed);
    pair.point = *ref::decode_point(pair.public_key);
    return pair;
}

struct Tables {
    std::vector<Pair> keys, nonces;
    std::vector<ref::Point> torsion;  // [i]T for a point T of order 8
    std::vector<Hash32> torsion_encoding;
    std::vector<std::vector<Hash32>> mixed_keys, mixed_nonces;  // [n][i]: honest point n plus [i]T

    Tables() {
        torsion.push_back(ref::identity_point());
        const ref::Point eight = ref::order_eight_point();
        for (int i = 1; i < 8; ++i) torsion.push_back(ref::add(torsion.back(), eight));
        for (const ref::Point& t : torsion) torsion_encoding.push_back(ref::encode_point(t));
        for (int n = 0; n < KEYS; ++n) {
            keys.push_back(make_pair(static_cast<std::uint8_t>(n)));
            nonces.push_back(make_pair(static_cast<std::uint8_t>(n + 100)));
        }
        for (int n = 0; n < KEYS; ++n) {
            mixed_keys.emplace_back();
            mixed_nonces.emplace_back();
            for (int i = 0; i < 8; ++i) {
                mixed_keys[n].push_back(ref::encode_point(ref::add(keys[n].point, torsion[i])));
                mixed_nonces[n].push_back(ref::encode_point(ref::add(nonces[n].point, torsion[i])));
            }
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// Bytes of the input, zero once it runs out.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    Hash32 bytes32() {
        Hash32 out{};
        for (auto& b : out) b = byte();
        return out;
    }
    Bytes rest() { return Bytes(data_ + std::min(at_, size_), data_ + size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// An encoding of a small y written as y + p (non-canonical), or with the sign
// bit on x = 0.
Hash32 non_canonical(std::uint8_t choice) {
    if (choice & 1) {
        Hash32 out = ref::to_le(choice & 2 ? ref::field_prime() - 1 : cpp_int(1));
        out[31] |= 0x80;
        return out;
    }
    return ref::to_le(ref::field_prime() + (choice >> 1) % 19);
}

std::string outcome(const CStatus& status) { return status ? "ok" : status.error().to_string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Tables& t = tables();
    Input in(data, size);
    const std::uint8_t key_kind = in.byte(), key_pick = in.byte();
    const std::uint8_t r_kind = in.byte(), r_pick = in.byte();
    const std::uint8_t s_kind = in.byte(), s_step = in.byte();
    const Hash32 raw_key = in.bytes32(), raw_r = in.bytes32(), raw_s = in.bytes32();
    const int n = key_pick % KEYS, i = (key_pick >> 3) & 7, j = r_pick & 7;

    // The key and the discrete log of its prime-order part (0 when unknown).
    Hash32 key = raw_key;
    cpp_int a = 0;
    switch (key_kind % 5) {
        case 1: key = t.torsion_encoding[i]; break;
        case 2: key = t.keys[n].public_key, a = t.keys[n].scalar; break;
        case 3: key = t.mixed_keys[n][i], a = t.keys[n].scalar; break;
        case 4: key = non_canonical(key_pick); break;
        default: break;
    }
    Hash32 r = raw_r;
    cpp_int nonce = 0;
    switch (r_kind % 5) {
        case 1: r = t.nonces[n].public_key, nonce = t.nonces[n].scalar; break;
        case 2: r = t.torsion_encoding[j]; break;
        case 3: r = t.mixed_nonces[n][j], nonce = t.nonces[n].scalar; break;
        case 4: r = non_canonical(r_pick); break;
        default: break;
    }
    const Bytes message = in.rest();

    // S that satisfies the equation up to the torsion terms, then moved.
    const cpp_int& l = ref::group_order();
    const cpp_int solved = (nonce + ref::challenge(r, key, message) * a) % l;
    cpp_int s = ref::from_le(raw_s);
    switch (s_kind % 5) {
        case 1: s = solved; break;
        case 2: s = solved + l * (s_step % 16); break;
        case 3: s = (solved + l + 8 - s_step % 17) % l; break;
        case 4: s = l + 8 - s_step % 17; break;
        default: break;
    }
    const Hash32 s_bytes = ref::to_le(s % (cpp_int(1) << 256));
    Bytes signature(r.begin(), r.end());
    signature.insert(signature.end(), s_bytes.begin(), s_bytes.end());
    // Now and then a signature of the wrong length.
    if (s_kind >= 0xf0) signature.resize(s_step % 80);

    const CStatus full = ed25519_verify_full(key, message, signature);
    if (ed25519_fast_path_accepts(key, message, signature) && !full) __builtin_trap();
    if (outcome(ed25519_verify(key, message, signature)) != outcome(full)) __builtin_trap();
    return 0;
}

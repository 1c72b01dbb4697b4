// The fast Ed25519 path against the full check on crafted signatures: keys and
// commitments of small and of mixed order, non-canonical encodings, scalars
// near the group order and random bytes. Whatever the fast path accepts, the
// full check accepts; the combined verdict is always the full check's.

#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "consensus/ed25519.hpp"
#include "consensus/outcome_text.hpp"
#include "consensus/signatures/ed25519_reference.hpp"
#include "support/test_keys.hpp"

namespace ozra::consensus {
namespace {

namespace ref = ed25519_reference;
using ref::cpp_int;
using test_support::TestKey;

Bytes signature_of(const Hash32& r, const cpp_int& s) {
    Bytes out(r.begin(), r.end());
    const Hash32 s_bytes = ref::to_le(s);
    out.insert(out.end(), s_bytes.begin(), s_bytes.end());
    return out;
}

Bytes sample_message(int n) { return Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0x5c}; }

struct Case {
    std::string name;
    Hash32 key;
    Bytes message;
    Bytes signature;
    bool valid;  // by construction: the equation holds with canonical encodings
};

// Signatures that satisfy [S]B = R + [k]A by construction or miss it by a
// known torsion term.
class CraftedSignatures {
public:
    CraftedSignatures() : eight_(ref::order_eight_point()) {
        torsion_.push_back(ref::identity_point());
        for (int i = 1; i < 8; ++i) torsion_.push_back(ref::add(torsion_.back(), eight_));
    }

    Hash32 torsion(int i) const { return ref::encode_point(torsion_[i & 7]); }

    // Signer n: secret scalar a, key A, a nonce scalar r with R = [r]B, and the
    // mixed-order key A + [j]T.
    struct Signer {
        cpp_int a, r;
        Hash32 key, commitment;
        ref::Point key_point, commitment_point;
    };
    Signer signer(std::uint8_t n) const {
        const TestKey key(n), nonce(static_cast<std::uint8_t>(n + 100));
        return Signer{ref::secret_scalar(key.seed()), ref::secret_scalar(nonce.seed()), key.public_key(),
                      nonce.public_key(), *ref::decode_point(key.public_key()), *ref::decode_point(nonce.public_key())};
    }
    Hash32 plus_torsion(const ref::Point& p, int j) const { return ref::encode_point(ref::add(p, torsion_[j & 7])); }

    // S = r + k a for the given encodings of R and A.
    static cpp_int scalar(const cpp_int& r, const cpp_int& a, const Hash32& commitment, const Hash32& key,
                          const Bytes& message) {
        return (r + ref::challenge(commitment, key, message) * a) % ref::group_order();
    }
    static int challenge_mod_8(const Hash32& commitment, const Hash32& key, const Bytes& message) {
        return static_cast<int>(ref::challenge(commitment, key, message) % 8);
    }

    std::vector<Case> all() const {
        std::vector<Case> out;
        const cpp_int l = ref::group_order();
        for (std::uint8_t n = 0; n < 3; ++n) {
            const Signer s = signer(n);
            const std::string who = "signer " + std::to_string(n) + ": ";
            const Bytes m = sample_message(n);
            const cpp_int honest_s = scalar(s.r, s.a, s.commitment, s.key, m);
            out.push_back({who + "honest", s.key, m, signature_of(s.commitment, honest_s), true});
            out.push_back({who + "S + L", s.key, m, signature_of(s.commitment, honest_s + l), false});
            out.push_back({who + "S + 1", s.key, m, signature_of(s.commitment, (honest_s + 1) % l), false});
            out.push_back({who + "S = L - 1", s.key, m, signature_of(s.commitment, l - 1), false});
            out.push_back({who + "S = L", s.key, m, signature_of(s.commitment, l), false});
            out.push_back({who + "S = 2^256 - 1", s.key, m, signature_of(s.commitment, (cpp_int(1) << 256) - 1), false});

            for (int j = 1; j < 8; ++j) {
                // Mixed-order key A + [j]T with R = [r]B: the equation holds
                // exactly when [k j]T vanishes.
                const Hash32 mixed = plus_torsion(s.key_point, j);
                for (int t = 0; t < 3; ++t) {
                    const Bytes mm = sample_message(64 * j + t);
                    const bool holds = challenge_mod_8(s.commitment, mixed, mm) * j % 8 == 0;
                    out.push_back({who + "mixed key " + std::to_string(j), mixed, mm,
                                   signature_of(s.commitment, scalar(s.r, s.a, s.commitment, mixed, mm)), holds});
                }
                // Mixed-order R = [r]B + [i]T and small-order R = [i]T with
                // the key A + T: valid when i + k = 0 mod 8, which a few
                // messages reach.
                const Hash32 mixed_one = plus_torsion(s.key_point, 1);
                const Hash32 mixed_r = plus_torsion(s.commitment_point, j);
                const Hash32 small_r = torsion(j);
                int found_mixed = 0, found_small = 0;
                for (int t = 0; t < 200 && (found_mixed < 2 || found_small < 2); ++t) {
                    const Bytes mm = sample_message(1000 + 64 * j + t);
                    if ((j + challenge_mod_8(mixed_r, mixed_one, mm)) % 8 == 0 && found_mixed++ < 2) {
                        out.push_back({who + "mixed R " + std::to_string(j), mixed_one, mm,
                                       signature_of(mixed_r, scalar(s.r, s.a, mixed_r, mixed_one, mm)), true});
                    }
                    if ((j + challenge_mod_8(small_r, mixed_one, mm)) % 8 == 0 && found_small++ < 2) {
                        out.push_back({who + "small R " + std::to_string(j), mixed_one, mm,
                                       signature_of(small_r, scalar(0, s.a, small_r, mixed_one, mm)), true});
                    }
                }
                // A small-order R beside the plain key never satisfies it.
                out.push_back({who + "small R with plain key " + std::to_string(j), s.key, m,
                               signature_of(small_r, scalar(0, s.a, small_r, s.key, m)), false});
            }
            // The identity as R, canonical, with the sign bit, and as p + 1.
            const Hash32 identity = torsion(0);
            out.push_back({who + "identity R", s.key, m, signature_of(identity, scalar(0, s.a, identity, s.key, m)),
                           true});
            Hash32 signed_identity = identity;
            signed_identity[31] |= 0x80;
            out.push_back({who + "identity R with sign", s.key, m,
                           signature_of(signed_identity, scalar(0, s.a, signed_identity, s.key, m)), false});
            const Hash32 wide_identity = ref::to_le(ref::field_prime() + 1);
            out.push_back({who + "identity R as p + 1", s.key, m,
                           signature_of(wide_identity, scalar(0, s.a, wide_identity, s.key, m)), false});
        }

        // Small-order keys with R the identity and S = 0: valid when [k]A vanishes.
        for (int j = 0; j < 8; ++j) {
            for (int t = 0; t < 6; ++t) {
                const Bytes m = sample_message(5000 + 16 * j + t);
                const Hash32 key = torsion(j);
                const bool holds = challenge_mod_8(torsion(0), key, m) * j % 8 == 0;
                out.push_back({"small key " + std::to_string(j), key, m, signature_of(torsion(0), 0), holds});
                out.push_back({"small key " + std::to_string(j) + ", S = L", key, m, signature_of(torsion(0), l),
                               false});
            }
        }
        // Keys whose y is at least p, among them the identity and a point of order 8.
        for (int above : {0, 1, 18}) {
            out.push_back({"key y = p + " + std::to_string(above), ref::to_le(ref::field_prime() + above),
                           sample_message(7), signature_of(torsion(0), 0), false});
        }
        // Random bytes: about half of the keys are points, nothing verifies.
        Hash32 seed{};
        for (int i = 0; i < 40; ++i) {
            seed = Sha256::digest(seed);
            const Hash32 key = seed;
            seed = Sha256::digest(seed);
            const Hash32 r = seed;
            seed = Sha256::digest(seed);
            out.push_back({"random " + std::to_string(i), key, sample_message(i),
                           signature_of(r, ref::from_le(seed) % (i % 2 == 0 ? l : cpp_int(1) << 256)), false});
        }
        return out;
    }

private:
    ref::Point eight_;
    std::vector<ref::Point> torsion_;
};

TEST(Ed25519FastPath, AcceptsOnlyWhatTheFullCheckAcceptsAndNeverDecidesARefusal) {
    const CraftedSignatures crafted;
    // The torsion point really has order 8.
    ASSERT_NE(crafted.torsion(4), crafted.torsion(0));
    ASSERT_EQ(ref::encode_point(ref::add(*ref::decode_point(crafted.torsion(7)), *ref::decode_point(crafted.torsion(1)))),
              crafted.torsion(0));

    int both_accept = 0, only_full_accepts = 0, refused = 0;
    for (const Case& c : crafted.all()) {
        SCOPED_TRACE(c.name);
        const CStatus full = ed25519_verify_full(c.key, c.message, c.signature);
        const bool fast = ed25519_fast_path_accepts(c.key, c.message, c.signature);
        EXPECT_EQ(full.has_value(), c.valid);
        if (fast) {
            EXPECT_TRUE(full.has_value());
        }
        EXPECT_EQ(outcome(ed25519_verify(c.key, c.message, c.signature)), outcome(full));
        if (fast) {
            ++both_accept;
        } else if (full) {
            ++only_full_accepts;
        } else {
            ++refused;
        }
    }
    // Each kind of case is present: the fast path carries the honest and the
    // mixed-order signatures, the full check the small-order ones.
    EXPECT_GT(both_accept, 20);
    EXPECT_GT(only_full_accepts, 20);
    EXPECT_GT(refused, 60);
}

}  // namespace
}  // namespace ozra::consensus

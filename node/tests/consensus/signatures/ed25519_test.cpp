#include "consensus/ed25519.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "consensus/outcome_text.hpp"
#include "consensus/signing.hpp"
#include "consensus/signatures/ed25519_reference.hpp"
#include "support/test_keys.hpp"

namespace ozra::consensus {
namespace {

namespace ref = ed25519_reference;
using test_support::TestKey;

constexpr const char* BAD_KEY = "invalid Ed25519 public key";
constexpr const char* BAD_LENGTH = "invalid Ed25519 signature length";
constexpr const char* BAD_SIGNATURE = "invalid Ed25519 signature";

Bytes unhex(std::string_view text) {
    auto bytes = from_hex(text);
    if (!bytes) ADD_FAILURE() << "bad hex in test: " << text;
    return bytes.value_or(Bytes{});
}

Hash32 unhex32(std::string_view text) {
    auto hash = hash_from_hex(text);
    if (!hash) ADD_FAILURE() << "bad hex in test: " << text;
    return hash.value_or(Hash32{});
}

// The outcome as text: "ok" or the error's display form.

// Each check gets a cache of its own, so no case is answered from another's.
std::string check(const Hash32& key, ByteView message, ByteView signature) {
    SharedSignatureCache cache;
    return outcome(verify_signature(cache, key, message, signature));
}

Bytes concat(ByteView r, ByteView s) {
    Bytes out(r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Little-endian encodings of y with the sign bit of x.
Hash32 encode_y(const ref::cpp_int& y, bool sign) {
    Hash32 out = ref::to_le(y);
    if (sign) out[31] |= 0x80;
    return out;
}

const Hash32 IDENTITY = encode_y(1, false);

struct Rfc8032Vector {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1, 2, 3 and SHA(abc).
const Rfc8032Vector RFC8032_VECTORS[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyChangeFails) {
    for (const auto& vector : RFC8032_VECTORS) {
        SCOPED_TRACE(vector.public_key);
        const Hash32 key = unhex32(vector.public_key);
        const Bytes message = unhex(vector.message);
        const Bytes signature = unhex(vector.signature);
        // The fixture itself is consistent with an independent signer.
        EXPECT_EQ(TestKey(unhex32(vector.secret)).public_key(), key);
        EXPECT_EQ(TestKey(unhex32(vector.secret)).sign(message), signature);

        EXPECT_EQ(check(key, message, signature), "ok");
        Bytes longer = message;
        longer.push_back(0);
        EXPECT_EQ(check(key, longer, signature), BAD_SIGNATURE);
        for (std::size_t bit : {0u, 255u, 256u, 500u}) {
            Bytes flipped = signature;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_EQ(check(key, message, flipped), BAD_SIGNATURE) << "bit " << bit;
        }
        EXPECT_EQ(check(TestKey(std::uint8_t{1}).public_key(), message, signature), BAD_SIGNATURE);
    }
}

// Keys of small order, each with its order: the identity, (0, -1) and the two
// points (+-sqrt(-1), 0).
struct SmallOrderKey {
    const char* name;
    Hash32 key;
    unsigned order;
};

const SmallOrderKey SMALL_ORDER_KEYS[] = {
    {"identity", encode_y(1, false), 1},
    {"(0, -1)", encode_y(ref::field_prime() - 1, false), 2},
    {"(sqrt(-1), 0)", encode_y(0, false), 4},
    {"(-sqrt(-1), 0)", encode_y(0, true), 4},
};

// With R the identity and S = 0 the equation [S]B = R + [k]A holds exactly
// when [k]A is the identity, that is when k is a multiple of A's order.
TEST(Ed25519, SmallOrderKeyIsAcceptedExactlyWhenTheEquationHolds) {
    const Bytes signature = concat(IDENTITY, Hash32{});
    for (const auto& small : SMALL_ORDER_KEYS) {
        SCOPED_TRACE(small.name);
        ASSERT_TRUE(ref::decodes(small.key));
        bool saw_accept = false, saw_refuse = false;
        for (std::uint8_t m = 0; m < 16; ++m) {
            const Bytes message{m};
            const bool holds = ref::challenge(IDENTITY, small.key, message) % small.order == 0;
            (holds ? saw_accept : saw_refuse) = true;
            EXPECT_EQ(check(small.key, message, signature), holds ? "ok" : BAD_SIGNATURE) << "message " << int(m);
        }
        EXPECT_TRUE(saw_accept);
        EXPECT_EQ(saw_refuse, small.order > 1);
    }
}

// An honest key signing with the identity as commitment: S = k * a.
TEST(Ed25519, SmallOrderCommitmentFromAnHonestKeyIsAccepted) {
    const TestKey signer(std::uint8_t{7});
    const Bytes message = unhex("0102030405");
    const ref::cpp_int k = ref::challenge(IDENTITY, signer.public_key(), message);
    const ref::cpp_int s = k * ref::secret_scalar(signer.seed()) % ref::group_order();
    EXPECT_EQ(check(signer.public_key(), message, concat(IDENTITY, ref::to_le(s))), "ok");
    EXPECT_EQ(check(signer.public_key(), message, concat(IDENTITY, ref::to_le(s + 1))), BAD_SIGNATURE);
}

// A scalar half of L or more is refused even though [S]B only depends on S mod L.
TEST(Ed25519, ScalarAtOrAboveGroupOrderIsRefused) {
    const TestKey signer(std::uint8_t{3});
    const Bytes message = unhex("abcdef");
    const Bytes signature = signer.sign(message);
    ASSERT_EQ(check(signer.public_key(), message, signature), "ok");
    const ref::cpp_int s = ref::from_le(ByteView(signature).subspan(32));
    const ByteView r = ByteView(signature).first(32);
    EXPECT_EQ(check(signer.public_key(), message, concat(r, ref::to_le(s + ref::group_order()))), BAD_SIGNATURE);
    // With the identity key any S that is 0 mod L satisfies the equation; only S = 0 is canonical.
    EXPECT_EQ(check(IDENTITY, message, concat(IDENTITY, ref::to_le(0))), "ok");
    EXPECT_EQ(check(IDENTITY, message, concat(IDENTITY, ref::to_le(ref::group_order()))), BAD_SIGNATURE);
    EXPECT_EQ(check(IDENTITY, message, concat(IDENTITY, ref::to_le(ref::group_order() * 2))), BAD_SIGNATURE);
}

// The smallest y whose x^2 has no square root.
Hash32 key_without_square_root() {
    for (unsigned y = 2;; ++y) {
        Hash32 key = encode_y(y, false);
        if (!ref::decodes(key)) return key;
    }
}

// Encodings that RFC 8032 refuses. The ones congruent to a valid y would
// verify if the encoding were reduced: the identity signature (R = identity,
// S = 0) holds for p + 1 (y = 1) whatever the message.
TEST(Ed25519, NonCanonicalKeyEncodingsAreRefusedBeforeLengthAndSignature) {
    const ref::cpp_int p = ref::field_prime();
    struct Case {
        const char* name;
        Hash32 key;
    };
    const Case cases[] = {
        {"y = p", encode_y(p, false)},
        {"y = p with sign", encode_y(p, true)},
        {"y = p + 1", encode_y(p + 1, false)},
        {"y = p + 1 with sign", encode_y(p + 1, true)},
        {"y = 2^255 - 1", encode_y((ref::cpp_int(1) << 255) - 1, false)},
        {"y = 2^255 - 1 with sign", encode_y((ref::cpp_int(1) << 255) - 1, true)},
        {"identity with sign", encode_y(1, true)},
        {"(0, -1) with sign", encode_y(p - 1, true)},
        {"no square root", key_without_square_root()},
        {"no square root with sign", [] {
             Hash32 key = key_without_square_root();
             key[31] |= 0x80;
             return key;
         }()},
    };
    const Bytes message{0x2a};
    const Bytes identity_signature = concat(IDENTITY, Hash32{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ref::decodes(c.key));
        EXPECT_FALSE(ed25519_public_key_decodes(c.key));
        EXPECT_EQ(check(c.key, message, identity_signature), BAD_KEY);
        EXPECT_EQ(check(c.key, message, Bytes(63)), BAD_KEY);
        EXPECT_EQ(check(c.key, message, Bytes(65)), BAD_KEY);
        EXPECT_EQ(check(c.key, message, Bytes{}), BAD_KEY);
    }
}

TEST(Ed25519, WrongLengthWithAValidKeyIsALengthError) {
    const TestKey signer(std::uint8_t{5});
    const Bytes message = unhex("00ff");
    const Bytes signature = signer.sign(message);
    Bytes short_signature(signature.begin(), signature.end() - 1);
    Bytes long_signature = signature;
    long_signature.push_back(0);
    for (const Hash32& key : {signer.public_key(), IDENTITY, encode_y(0, true)}) {
        EXPECT_EQ(check(key, message, short_signature), BAD_LENGTH);
        EXPECT_EQ(check(key, message, long_signature), BAD_LENGTH);
        EXPECT_EQ(check(key, message, Bytes{}), BAD_LENGTH);
    }
}

TEST(Ed25519, DecodingAgreesWithTheBigIntegerReference) {
    // Pseudo-random encodings (about half of them are points), the borders of
    // the field and every y below 64 with both signs.
    std::vector<Hash32> keys;
    Hash32 seed{};
    for (int i = 0; i < 150; ++i) {
        seed = Sha256::digest(seed);
        keys.push_back(seed);
    }
    const ref::cpp_int p = ref::field_prime();
    for (int delta = -40; delta <= 40; ++delta) {
        const ref::cpp_int y = p + delta;
        if (y < (ref::cpp_int(1) << 255)) {
            keys.push_back(encode_y(y, false));
            keys.push_back(encode_y(y, true));
        }
    }
    for (unsigned y = 0; y < 64; ++y) {
        keys.push_back(encode_y(y, false));
        keys.push_back(encode_y(y, true));
    }
    int points = 0;
    for (const Hash32& key : keys) {
        const bool expected = ref::decodes(key);
        points += expected;
        EXPECT_EQ(ed25519_public_key_decodes(key), expected) << hex(key);
    }
    EXPECT_GT(points, 60);
    EXPECT_LT(points, static_cast<int>(keys.size()) - 60);
    for (std::uint8_t n = 0; n < 32; ++n) EXPECT_TRUE(ed25519_public_key_decodes(TestKey(n).public_key()));
}

}  // namespace
}  // namespace ozra::consensus

// The token digest against SHA-256 computed by the system library over the
// tag and the token, and the length bounds.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "adapters/operator_access/operator_token.hpp"

namespace ozra::adapters::operator_access {
namespace {

// Calls the library directly, so the expected value does not depend on the code under test.
Hash32 reference_digest(const std::string& bytes) {
    Hash32 out{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

TEST(OperatorToken, DigestIsSha256OfTheTagThenTheTokenWithinTheLengthBounds) {
    struct Case {
        std::size_t length;
        bool accepted;
    };
    // Each limit is tried with its outer neighbour: 31 and 32, 1024 and 1025.
    for (Case c : {Case{0, false}, Case{31, false}, Case{32, true}, Case{64, true}, Case{1024, true},
                   Case{1025, false}}) {
        SCOPED_TRACE(c.length);
        std::string token(c.length, 'k');
        auto digest = operator_token_hash(token);
        // Stops the test on a mismatch, before value() or error() is called on the wrong kind of
        // result.
        ASSERT_EQ(digest.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(digest.value(), reference_digest("OZRA-OPERATOR-TOKEN-v1" + token));
            // The bare token must hash differently, which shows that the tag takes part.
            EXPECT_NE(digest.value(), reference_digest(token));
        } else {
            EXPECT_EQ(digest.error().to_string(), "OZRA_OPERATOR_TOKEN must contain between 32 and 1024 bytes");
        }
    }
}

TEST(OperatorToken, DigestsCompareByEveryByte) {
    auto a = operator_token_hash(std::string(32, 'a')).value();
    auto b = a;
    EXPECT_TRUE(same_digest(a, b));
    // First, middle and last byte: a comparison that stopped early would miss the change at 31.
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
        auto changed = a;
        // Flips one bit in a fresh copy, so exactly one byte differs each time.
        changed[i] ^= 1;
        EXPECT_FALSE(same_digest(a, changed));
    }
}

}  // namespace
}  // namespace ozra::adapters::operator_access

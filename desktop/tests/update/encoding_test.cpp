// Base64 and release-version ordering against hand-written expectations.

#include <gtest/gtest.h>

#include "update/base64.hpp"
#include "update/release_version.hpp"

namespace ozra::desktop {
namespace {

TEST(Base64, DecodesPaddedTextAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        // nullopt means the text must be refused. That differs from an empty string, which is the
        // valid result of decoding "".
        std::optional<std::string> bytes;
    };
    // "+/+/" covers the last two letters of the alphabet: 62, 63, 62, 63 in six bits each regroup
    // to fb ff bf. In "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte,
    // so they must be zero; "Zg==" with 100000 passes.
    const Case cases[] = {
        {"", std::string()},          {"Zg==", std::string("f")},          {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")}, {"Zm9vYmFy", std::string("foobar")}, {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg=", std::nullopt},       // length not a multiple of 4
        {"Zh==", std::nullopt},      // padding bits set
        {"Zm9=", std::nullopt},      // padding bits set
        {"Z===", std::nullopt},      // too much padding
        {"Zg==Zg==", std::nullopt},  // padding inside
        {"Zm9v\n", std::nullopt},    // stray character
        {"Zm-v", std::nullopt},      // URL alphabet
    };
    for (const auto& c : cases) {
        const auto decoded = base64_decode(c.text);
        if (!c.bytes) {
            EXPECT_FALSE(decoded.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
}

TEST(ReleaseVersion, OrdersReleasesAndPreReleases) {
    struct Case {
        const char* left;
        const char* right;
        int order;
    };
    // Components compare as numbers (4 is below 38) and missing ones count as zero. A pre-release
    // sorts before its release, a word after a number, and a longer pre-release after its own
    // prefix.
    const Case cases[] = {
        {"0.6.39", "0.6.38", 1},       {"0.6.38", "0.6.38", 0},
        {"0.6.4", "0.6.38", -1},       {"0.7", "0.6.38", 1},
        {"1.0", "1.0.0", 0},           {"0.6.38.1", "0.6.38", 1},
        {"0.7.0-rc1", "0.7.0", -1},    {"0.7.0-rc.2", "0.7.0-rc.10", -1},
        {"0.7.0-alpha", "0.7.0-1", 1}, {"0.7.0-rc", "0.7.0-rc.1", -1},
        {"10.0.0", "9.99.99", 1},      {"0.7.0-rc.09", "0.7.0-rc.9", 0},
    };
    for (const auto& c : cases) {
        const auto left = parse_release_version(c.left);
        const auto right = parse_release_version(c.right);
        ASSERT_TRUE(left && right) << c.left << " " << c.right;
        const int order = compare_release_versions(*left, *right);
        // Only the sign of the comparison is pinned, reduced to -1, 0 or 1; swapping the sides
        // must negate it.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.left << " vs " << c.right;
        EXPECT_EQ(-((order > 0) - (order < 0)),
                  (compare_release_versions(*right, *left) > 0) - (compare_release_versions(*right, *left) < 0));
    }
    for (const char* bad :
         {"", "v0.7.0", "0..1", "0.7.", "0.7.0-", "0.7.0-rc..1", "0.7.0+build", "1234567890.0", " 0.7.0", "0.x"}) {
        EXPECT_FALSE(parse_release_version(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace ozra::desktop

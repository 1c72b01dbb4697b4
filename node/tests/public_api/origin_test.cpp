/*
 * Pins which Origin values allowed_wallet_origin admits beside a given hosted origin, and which
 * texts check_hosted_wallet_origin accepts as that hosted origin. The hosted origin is compared
 * byte for byte, while loopback pages are recognised by scheme, host and colon, with a check on
 * the bytes that follow. The middle test joins both rules by passing the built-in default through
 * each.
 */
#include "app/public_api/origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ozra::app::public_api {
namespace {

constexpr std::string_view HOSTED = "https://wallet.example.org";

TEST(AllowedWalletOrigin, AdmitsTheHostedOriginAndLoopbackHttpPagesOnly) {
    struct Case {
        std::string origin;
        bool allowed;
    };
    const Case cases[] = {
        {"https://wallet.example.org", true},
        {"https://wallet.example.org/", false},
        {"https://wallet.example.org:443", false},
        {"https://wallet.example.or", false},
        {"https://WALLET.example.org", false},
        {"http://wallet.example.org", false},
        {"http://localhost:3000", true},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:5173", true},
        // Only the prefix counts: an empty port, or anything after the colon.
        {"http://[::1]:", true},
        {"http://127.0.0.1:", true},
        {"http://localhost:80@evil.example", true},
        {"http://localhost", false},
        {"http://127.0.0.1", false},
        {"http://[::1]", false},
        {"https://localhost:3000", false},
        {"https://127.0.0.1:8080", false},
        {"HTTP://LOCALHOST:3000", false},
        {"http://Localhost:3000", false},
        {"http://localhost.evil.example:80", false},
        {"http://127.0.0.1.evil.example:80", false},
        {"http://127.0.0.2:80", false},
        {"null", false},
        {"", false},
        {"http://localhost:30\t00", true},
        {std::string("http://localhost:3000\x01", 22), false},
        {std::string("http://localhost:3000\x7f", 22), false},
        {"http://localhost:3000\xc3\xa9", false},
        {std::string("http://localhost:\0", 18), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowed_wallet_origin(c.origin, HOSTED), c.allowed) << '"' << c.origin << '"';
    }
}

TEST(AllowedWalletOrigin, TheBuiltInHostedOriginIsAValidSetting) {
    EXPECT_TRUE(check_hosted_wallet_origin(DEFAULT_HOSTED_WALLET_ORIGIN));
    EXPECT_TRUE(allowed_wallet_origin(DEFAULT_HOSTED_WALLET_ORIGIN, DEFAULT_HOSTED_WALLET_ORIGIN));
}

TEST(HostedWalletOrigin, IsOneHttpsHostWithoutPortPathOrCapitals) {
    for (const char* good : {"https://wallet.example.org", "https://a-b.example", "https://localhost"}) {
        EXPECT_TRUE(check_hosted_wallet_origin(good)) << good;
    }
    for (const char* bad : {"http://wallet.example.org", "https://wallet.example.org/", "https://wallet.example.org:8443",
                            "https://Wallet.example.org", "https://", "https://user@wallet.example.org",
                            "https://wallet.example.org/path", "wallet.example.org", "https://.example.org",
                            "https://[::1]"}) {
        const Status checked = check_hosted_wallet_origin(bad);
        ASSERT_FALSE(checked) << bad;
        // The refusal must quote the rejected text, so that whoever set it can see which value was
        // meant.
        EXPECT_NE(checked.error().message().find(bad), std::string::npos);
    }
}

}  // namespace
}  // namespace ozra::app::public_api

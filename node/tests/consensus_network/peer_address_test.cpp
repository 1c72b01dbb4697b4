/*
 * Checks how peer addresses are read, normalised, compared and classified. Most tests are tables
 * of text with the expected outcome, and several go through small lambdas that dereference the
 * parse result and so need valid text. Two parsers are involved: PeerAddress accepts host names
 * and IPs and keeps normalised text, while IpSocketAddress accepts only IPs and feeds the
 * discoverability and netgroup checks. The last test covers the advertised address, whose value is
 * shared between copies.
 */
#include <gtest/gtest.h>

#include <string>

#include "adapters/consensus_network/peer_address.hpp"

namespace ozra::adapters::consensus_network {
namespace {

// Turns a refusal into nullopt so that one comparison serves accepted and refused input alike. The
// error text is lost here and is checked in RefusalCarriesOneMessage.
std::optional<std::string> parsed(std::string_view text) {
    auto r = PeerAddress::from_str(text);
    if (!r) return std::nullopt;
    return r->text();
}

TEST(PeerAddress, ParsesAndNormalises) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The longest host accepted; the table also tries it with one more character, which is
    // refused.
    const std::string host253(253, 'a');
    // Surrounding white space goes, including the UTF-8 no-break and ideographic spaces, and hosts
    // become lower case. The port keeps its spelling, so 0080 stays 0080. Port 0 is accepted after
    // an IP but not after a host name. IPv6 needs brackets and is shortened; a scope of %0 is
    // dropped while %3 stays.
    const Case cases[] = {
        {" Node.Example:9444 ", "node.example:9444"},
        {"\t\xC2\xA0Node.Example:9444\xE3\x80\x80", "node.example:9444"},
        {"10.0.0.1:9444", "10.0.0.1:9444"},
        {"10.0.0.1:0", "10.0.0.1:0"},
        {"node.example:0", std::nullopt},
        {"[0:0:0:0:0:0:0:1]:9444", "[::1]:9444"},
        {"[FE80::1%3]:9444", "[fe80::1%3]:9444"},
        {"[fe80::1%0]:9444", "[fe80::1]:9444"},
        {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
        {"::1:9444", std::nullopt},
        {"node.example", std::nullopt},
        {":9444", std::nullopt},
        {"node.example:", std::nullopt},
        {"node_example:9444", std::nullopt},
        {"node.example:65536", std::nullopt},
        {"node.example:+1", std::nullopt},
        {"node.example:-1", std::nullopt},
        {"node.example:65535", "node.example:65535"},
        {host253 + ":1", host253 + ":1"},
        {host253 + "a:1", std::nullopt},
        {"-.:7", "-.:7"},
        {"1.2.3:80", "1.2.3:80"},  // not an IP, but a purely numeric host is a valid host
        {"01.2.3.4:80", "01.2.3.4:80"},
        {"A.B:0080", "a.b:0080"},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.input), c.expected) << c.input;
}

// inet_pton and the resolver read C strings: a NUL inside the text must not
// cut it to a valid address before it.
TEST(PeerAddress, EmbeddedNulIsRefusedEverywhere) {
    using namespace std::string_literals;
    // The `s` suffix keeps the full length of each literal; a plain C string would end at its
    // first NUL. Some literals are split after \0 because a following digit would join the octal
    // escape: "\010" is one character, not a NUL followed by "10".
    for (const std::string& text : {
             "192.0.2.1\0evil:9444"s,
             "1.2.3.4\0:80"s,
             "[::1\0junk]:9444"s,
             "[::1\0]:9444"s,
             "[fe80::1\0%3]:9444"s,
             "[fe80::1%3\0]:9444"s,
             "\0""10.0.0.1:9444"s,
             "10.0.0.1:9444\0"s,
             "10.0.0.1:94\0""44"s,
             "node.example\0:9444"s,
             "node\0.example:9444"s,
             "node.example:9444\0"s,
         }) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(IpSocketAddress::parse(text));
        EXPECT_EQ(parsed(text), std::nullopt);
    }
    // Without the NUL and what follows it they read: the refusal is the NUL's.
    EXPECT_EQ(parsed("192.0.2.1:9444"), "192.0.2.1:9444");
    // Same role as the line before, for the bracketed IPv6 form.
    EXPECT_EQ(parsed("[::1]:9444"), "[::1]:9444");
}

TEST(PeerAddress, RefusalCarriesOneMessage) {
    auto r = PeerAddress::from_str("nope");
    ASSERT_FALSE(r);
    // A single message means that no inner parse error is chained beneath the advice on the
    // format.
    EXPECT_EQ(r.error().messages().size(), 1u);
    EXPECT_TRUE(r.error().message().starts_with("use host:port or IP:port, for example ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(":9444"));
}

TEST(PeerAddress, OrdersByTextBytes) {
    auto a = *PeerAddress::from_str("b.example:1");
    auto b = *PeerAddress::from_str("a.example:2");
    auto c = *PeerAddress::from_str("1.2.3.4:5");
    EXPECT_LT(b, a);
    EXPECT_LT(c, b);
}

TEST(PeerAddress, DiscoverabilityOfIps) {
    struct Case {
        const char* address;
        bool discoverable;
    };
    const Case cases[] = {
        {"100.63.255.255", true}, {"100.128.0.1", true},  {"100.64.0.1", false},     {"172.15.0.1", true},
        {"172.32.0.1", true},     {"172.16.0.1", false},  {"198.17.0.1", true},      {"198.20.0.1", true},
        {"198.19.0.1", false},    {"223.255.255.255", true}, {"224.0.0.1", false},   {"255.255.255.255", false},
        {"0.1.2.3", false},       {"10.9.9.9", false},    {"127.1.0.1", false},      {"169.254.3.3", false},
        {"169.253.3.3", true},    {"192.0.0.9", false},   {"192.0.1.9", true},       {"192.0.2.9", false},
        {"192.88.99.1", false},   {"192.88.98.1", true},  {"192.168.1.1", false},    {"198.51.100.7", false},
        {"198.51.101.7", true},   {"203.0.113.5", false}, {"203.0.114.5", true},     {"8.8.8.8", true},
        {"::ffff:8.8.8.8", true}, {"2002:808:808::", true}, {"64:ff9b::808:808", true}, {"::ffff:10.0.0.1", false},
        {"2002:a00:1::", false},  {"::", false},          {"::1", false},            {"::8.8.8.8", true},
        {"fe80::1", false},       {"febf::1", false},     {"fd00::1", false},        {"fc00::1", false},
        {"ff02::1", false},       {"2001::1", false},     {"2001:0:ffff::1", false}, {"2001:db8::1", false},
        {"2001:4860::1", true},   {"fec0::1", true},      {"2001:1::1", true},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.address);
        const std::string socket = text.find(':') == std::string::npos ? text + ":1" : "[" + text + "]:1";
        auto ip = IpSocketAddress::parse(socket);
        ASSERT_TRUE(ip) << socket;
        EXPECT_EQ(ip_is_publicly_discoverable(ip->ip), c.discoverable) << c.address;
    }
}

TEST(PeerAddress, OwnEndpoint) {
    auto adv = [](const char* t) { return std::optional<PeerAddress>(*PeerAddress::from_str(t)); };
    // An unspecified address names no particular host, so even identical text on both sides does
    // not count as the node's own.
    EXPECT_FALSE(is_own_endpoint(adv("0.0.0.0:9444"), std::string("0.0.0.0:9444")));
    EXPECT_FALSE(is_own_endpoint(adv("[::]:9444"), std::string("[::]:9444")));
    EXPECT_TRUE(is_own_endpoint(adv("node.example:9444"), std::string("node.example:9444")));
    EXPECT_TRUE(is_own_endpoint(adv("127.0.0.1:9444"), std::string("127.0.0.1:9444")));
    // The second argument is compared as given, without normalising, so a difference in case alone
    // makes it another endpoint.
    EXPECT_FALSE(is_own_endpoint(adv("node.example:9444"), std::string("NODE.example:9444")));
    EXPECT_FALSE(is_own_endpoint(adv("node.example:9444"), std::nullopt));
    EXPECT_FALSE(is_own_endpoint(std::nullopt, std::string("node.example:9444")));
}

TEST(PeerAddress, NetgroupsAndCanonicalRemotes) {
    auto ip = [](const char* t) { return IpSocketAddress::parse(t)->ip; };
    // IPv4 groups by the first 16 bits: both addresses fall in 203.0. A mapped IPv6 address joins
    // the group of the IPv4 address inside it.
    EXPECT_EQ(netgroup_of(ip("203.0.113.5:1")), netgroup_of(ip("203.0.200.9:1")));
    EXPECT_NE(netgroup_of(ip("203.0.113.5:1")), netgroup_of(ip("198.51.0.9:1")));
    EXPECT_EQ(netgroup_of(ip("[::ffff:203.0.1.1]:1")), netgroup_of(ip("203.0.113.5:1")));
    // IPv6 groups by the first 32 bits, so 2001:4860:1 and 2001:4860:2 share a group, and
    // 2001:4861 is another.
    EXPECT_EQ(netgroup_of(ip("[2001:4860:1::1]:1")), netgroup_of(ip("[2001:4860:2::1]:1")));
    EXPECT_NE(netgroup_of(ip("[2001:4860::1]:1")), netgroup_of(ip("[2001:4861::1]:1")));
    // 0.0.x.x against the IPv6 prefix 0:0::/32 must still differ by family.
    EXPECT_NE(netgroup_of(ip("0.0.1.1:1")), netgroup_of(ip("[::2]:1")));
    // Unwraps a mapped address to plain IPv4 and keeps the port; other IPv6 addresses come back
    // unchanged.
    EXPECT_EQ(IpSocketAddress::parse("[::ffff:1.2.3.4]:7")->canonical().to_string(), "1.2.3.4:7");
    EXPECT_EQ(IpSocketAddress::parse("[::1]:7")->canonical().to_string(), "[::1]:7");
}

TEST(PeerAddress, AdvertisementIsSharedByCopies) {
    P2pAdvertisement first(std::nullopt);
    // Copied before the value is set, so seeing the later value through `copy` proves shared state
    // rather than a copied one.
    P2pAdvertisement copy = first;
    EXPECT_FALSE(copy.get());
    first.set(*PeerAddress::from_str("node.example:9444"));
    ASSERT_TRUE(copy.get());
    EXPECT_EQ(copy.get()->text(), "node.example:9444");
}

}  // namespace
}  // namespace ozra::adapters::consensus_network

// The Host guard's rules and `authorize`, as tables of hand-written cases:
// which hosts are loopback, the allow-list with its one refusal line, and
// the four access modes with their origins and Authorization forms.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "adapters/operator_access/access.hpp"
#include "adapters/operator_access/host_rules.hpp"
#include "adapters/operator_access/operator_token.hpp"

namespace ozra::adapters::operator_access {
namespace {

TEST(HostRules, LoopbackHostsByTheirSpelling) {
    struct Case {
        const char* host;
        bool loopback;
    };
    for (Case c : {
             Case{"localhost", true},
             Case{"LocalHost", true},
             Case{"localhost:8080", true},
             Case{"localhost:", true},
             Case{"[::1]", true},
             Case{"[::1]:80", true},
             Case{"[0:0:0:0:0:0:0:1]", true},
             Case{"[0::1]:8080", true},
             Case{"127.0.0.1", true},
             Case{"127.200.0.1:1", true},
             Case{"127.255.255.255:65535", true},
             Case{"127.0.0.01", false},
             Case{"127.0.0.1.", false},
             Case{"localhost.", false},
             Case{"localhost.:80", false},
             Case{"::1", false},
             Case{"[::2]", false},
             Case{"[::ffff:127.0.0.1]", false},
             Case{"[::1", false},
             Case{"[]", false},
             Case{"128.0.0.1", false},
             Case{"127.0.0", false},
             Case{"127.0.0.256", false},
             Case{"0127.0.0.1", false},
             Case{"otherhost:8080", false},
             Case{"localhost:80a", false},
             Case{"", false},
             Case{":80", false},
         }) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.loopback);
    }
    // A NUL inside the brackets: the address reader must not stop there.
    using namespace std::string_view_literals;
    // The sv suffix keeps the bytes after the NUL. As a plain C string the first host would shrink
    // to "[::1", which fails for its missing bracket, and the case would prove nothing about NULs.
    for (const auto host : {"[::1\0]"sv, "[::1\0junk]:80"sv, "[0::1\0::2]"sv}) EXPECT_FALSE(is_loopback_host(host));
}

// The cut needs only digits, or nothing, after the last colon. In "[::1]" that tail is "1]", so
// the address stays whole.
TEST(HostRules, PortStrippingCutsDigitsAfterTheLastColonOnly) {
    EXPECT_EQ(strip_port("localhost:8080"), "localhost");
    EXPECT_EQ(strip_port("[::1]:8080"), "[::1]");
    EXPECT_EQ(strip_port("[::1]"), "[::1]");
    EXPECT_EQ(strip_port("host:"), "host");
    // Cutting here would leave an empty host, so the text comes back unchanged.
    EXPECT_EQ(strip_port(":8080"), ":8080");
    EXPECT_EQ(strip_port("host:80x"), "host:80x");
}

TEST(HostRules, HostComesFromTheHeaderThenFromAnAbsoluteTarget) {
    // With both sources present the header wins over the target.
    EXPECT_EQ(request_host(std::string_view("a:1"), "http://b:2/x"), "a:1");
    // An empty header still counts as given: the result is an empty host, not nullopt.
    EXPECT_EQ(request_host(std::string_view(""), "/x"), "");
    // A header with a byte outside visible ASCII is not taken.
    EXPECT_EQ(request_host(std::string_view("a\x01"), "http://b:2/x"), "b:2");
    EXPECT_EQ(request_host(std::nullopt, "http://b:2"), "b:2");
    EXPECT_EQ(request_host(std::nullopt, "/x"), std::nullopt);
    // The URL sits in the query of a path target, so it names no host for the request.
    EXPECT_EQ(request_host(std::nullopt, "/x?u=http://b/"), std::nullopt);
}

// Standard error of the process, captured in a file for the duration.
class CapturedStderr {
public:
    CapturedStderr() {
        // Text buffered before the capture must go to the old destination, not into the file.
        std::fflush(stderr);
        saved_ = dup(2);
        file_ = std::tmpfile();
        dup2(fileno(file_), 2);
    }
    // Covers tests that never call text(), which would otherwise leave descriptor 2 pointing at
    // the file.
    ~CapturedStderr() { restore(); }
    // Ends the capture before reading, so anything printed later goes to the real standard error.
    // A second call gives the same text again.
    std::string text() {
        restore();
        std::string out;
        // Descriptor 2 shared its file offset with file_, so the offset stands at the end of what
        // was written; without the rewind the read would find nothing.
        std::rewind(file_);
        char buffer[512];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

private:
    // Runs from both text() and the destructor; a negative saved_ makes the second run do nothing.
    void restore() {
        if (saved_ < 0) return;
        // Must come before the dup2, while descriptor 2 still leads to the file, or buffered text
        // would miss the capture.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

TEST(HostAllowList, AdmitsIpLiteralsLocalhostAndTheNamedHostsInAnyCase) {
    HostAllowList list({"NodeBox", "nodebox", "Example.org"});
    // Names are lower-cased, sorted and kept once: the three given become two, with example.org
    // first although it was given last.
    EXPECT_EQ(list.names(), (std::vector<std::string>{"example.org", "nodebox"}));
    // The IP literals and localhost are admitted without being on the list; ports play no part in
    // the match.
    for (const char* host : {"192.0.2.7:8080", "[2001:db8::1]:8080", "LOCALHOST", "nodebox:8080", "NODEBOX",
                             "example.ORG:1", "10.0.0.1"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(list.admits(std::string_view(host)));
    }
}

TEST(HostAllowList, RefusesOtherNamesAndLogsOnlyTheFirstRefusal) {
    // The capture has to start before the first refusal, since that is when the line is printed.
    CapturedStderr captured;
    HostAllowList list({"nodebox"});
    EXPECT_FALSE(list.admits(std::string_view("evil.example:8080")));
    EXPECT_FALSE(list.admits(std::string_view("other\"host")));
    EXPECT_FALSE(list.admits(std::nullopt));
    // Not IP literals: a leading zero, five parts, an unbracketed IPv6 text.
    EXPECT_FALSE(list.admits(std::string_view("010.0.0.1")));
    EXPECT_FALSE(list.admits(std::string_view("1.2.3.4.5")));
    // The explicit length carries the view past the NUL: 11 characters before it, the NUL, then
    // "junk]" make 17.
    EXPECT_FALSE(list.admits(std::string_view("[::ffff:127\0junk]", 17)));
    // Brackets are for IPv6 addresses only, so even a listed name is refused inside them.
    EXPECT_FALSE(list.admits(std::string_view("[nodebox]")));
    // Comparing the whole text shows that the six later refusals printed nothing.
    EXPECT_EQ(captured.text(),
              "refusing HTTP requests for host \"evil.example:8080\"; serve a host name with --http-host NAME "
              "(further refusals are not logged)\n");
}

// Eight threads make 400 refusals between them, so choosing the first one has to be atomic; a
// separate check and set could let two threads print.
TEST(HostAllowList, ConcurrentRefusalsPrintOneLine) {
    CapturedStderr captured;
    HostAllowList list({});
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) EXPECT_FALSE(list.admits(std::string_view("name.example")));
        });
    }
    // All threads must be done before text() puts standard error back, or a late line would escape
    // the count.
    for (auto& t : threads) t.join();
    std::string text = captured.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Quotes, backslashes and tabs are escaped so that the host stays within its quotes on one line.
// The returned text has no newline; the printed line ends with one.
TEST(HostAllowList, RefusalLineQuotesAndEscapesTheHost) {
    EXPECT_EQ(host_refusal_line("a\"b\\c\td"),
              "refusing HTTP requests for host \"a\\\"b\\\\c\\td\"; serve a host name with --http-host NAME "
              "(further refusals are not logged)");
    EXPECT_EQ(host_refusal_line(""),
              "refusing HTTP requests for host \"\"; serve a host name with --http-host NAME "
              "(further refusals are not logged)");
}

// inet_pton reads a C string: a NUL inside the brackets must not leave the
// loopback address before it as the host.
TEST(HostRules, AnEmbeddedNulIsNeverLoopbackNorALiteral) {
    using namespace std::string_literals;
    HostAllowList list({});
    // Keeps the refusal line these hosts cause out of the test output; its text is not checked
    // here.
    CapturedStderr captured;
    // The last literal is split in two because "\0127" would be read as the octal escape \012
    // followed by a 7.
    for (const std::string& host : {"[::1\0junk]"s, "[::1\0]:80"s, "[::1\0]"s, "[0::1\0x]:8080"s, "localhost\0"s,
                                    "localhost\0:80"s, "127.0.0.1\0"s, "127.0.0.1\0.evil:80"s, "\0""127.0.0.1"s}) {
        SCOPED_TRACE(testing::PrintToString(host));
        EXPECT_FALSE(is_loopback_host(host));
        EXPECT_FALSE(list.admits(std::string_view(host)));
    }
    // The same address without a NUL passes, so the refusals above come from the NUL alone.
    EXPECT_TRUE(is_loopback_host("[::1]:80"));
    EXPECT_TRUE(list.admits(std::string_view("[::1]:80")));
}

TEST(Authorize, SameOriginLoopbackPagesWithoutAToken) {
    struct Case {
        // nullopt means the header is absent, which differs from the literal text "null" among the
        // cases.
        std::optional<std::string_view> origin;
        std::optional<std::string_view> host;
        bool admitted;
    };
    for (Case c : {
             Case{"http://127.0.0.1:8080", "127.0.0.1:8080", true},
             Case{"http://LOCALHOST:8080", "localhost:8080", true},
             Case{"http://[::1]:8080", "[::1]:8080", true},
             Case{"http://localhost", "localhost", true},
             Case{"null", "127.0.0.1:8080", false},
             Case{std::nullopt, "127.0.0.1:8080", false},
             Case{"http://127.0.0.1:8080", std::nullopt, false},
             Case{"https://127.0.0.1:8080", "127.0.0.1:8080", false},
             Case{"HTTP://127.0.0.1:8080", "127.0.0.1:8080", false},
             Case{"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
             Case{"http://127.0.0.1:8081", "127.0.0.1:8080", false},
             Case{"http://evil.example", "evil.example", false},
             Case{"http://127.0.0.1:8080\x01", "127.0.0.1:8080\x01", false},
         }) {
        SCOPED_TRACE(std::string(c.origin.value_or("<none>")) + " / " + std::string(c.host.value_or("<none>")));
        auto refusal = authorize(std::nullopt, true, AccessHeaders{c.origin, c.host, std::nullopt});
        if (c.admitted) EXPECT_EQ(refusal, std::nullopt);
        else EXPECT_EQ(refusal, UNTRUSTED_ORIGIN);
    }
}

// Once a digest exists, only "Bearer ", one space and the exact token will do. The 63-byte token
// is within the length bounds and fails by its digest, while those of 31 and 1025 bytes are
// outside them.
TEST(Authorize, BearerTokenOnlyWhenADigestExists) {
    std::string token(64, 'a');
    auto digest = operator_token_hash(token).value();
    std::string long_token(1025, 'b');
    struct Case {
        std::optional<std::string> authorization;
        bool admitted;
    };
    std::vector<Case> cases = {
        {"Bearer " + token, true},
        {std::nullopt, false},
        {"bearer " + token, false},
        {"Bearer  " + token, false},
        {"Bearer " + token + " ", false},
        {"Bearer " + std::string(63, 'a'), false},
        {"Bearer " + std::string(31, 'a'), false},
        {"Bearer " + std::string(64, 'b'), false},
        {"Bearer " + long_token, false},
        {"Bearer", false},
        {"Basic " + token, false},
    };
    for (const Case& c : cases) {
        // Cut to 20 characters so that the 1025-byte token does not flood the trace.
        SCOPED_TRACE(c.authorization.value_or("<none>").substr(0, 20));
        std::optional<std::string_view> header;
        if (c.authorization) header = *c.authorization;
        // A same-origin page does not replace the token.
        auto refusal = authorize(digest, true, AccessHeaders{"http://127.0.0.1:8080", "127.0.0.1:8080", header});
        if (c.admitted) EXPECT_EQ(refusal, std::nullopt);
        else EXPECT_EQ(refusal, AUTHENTICATION_REQUIRED);
    }
}

// 32 and 1024 are the inclusive limits. The token suffices with local browser access off and
// neither Origin nor Host present.
TEST(Authorize, TokensOfTheBoundaryLengthsAreJudgedByTheirDigest) {
    for (std::size_t length : {std::size_t{32}, std::size_t{1024}}) {
        std::string token(length, 'z');
        auto digest = operator_token_hash(token).value();
        std::string header = "Bearer " + token;
        EXPECT_EQ(authorize(digest, false, AccessHeaders{std::nullopt, std::nullopt, header}), std::nullopt);
    }
}

// A bearer token has nothing to be compared with and the loopback page is not allowed for, so
// neither helps, and the refusal is its own kind.
TEST(Authorize, NoDigestAndNoLocalBrowserMeansManagementIsOff) {
    std::string token(64, 'a');
    std::string header = "Bearer " + token;
    EXPECT_EQ(authorize(std::nullopt, false, AccessHeaders{"http://127.0.0.1:1", "127.0.0.1:1", header}),
              MANAGEMENT_DISABLED);
}

}  // namespace
}  // namespace ozra::adapters::operator_access

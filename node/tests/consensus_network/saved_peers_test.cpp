/*
 * Checks how a list of peer addresses is kept in a JSON file: the exact bytes written, what
 * loading accepts, skips or refuses, how a bootstrap list is merged in at seeding, and what a peer
 * registry writes out. Each test that touches the disk works in its own temporary directory, so no
 * file carries over between tests. Unusable entries are reported on stderr while loading still
 * succeeds, so the tests capture that stream and compare its text. The last test covers the JSON
 * that describes dial targets and needs no file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/consensus_network/peer_registry.hpp"
#include "adapters/consensus_network/saved_peers.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_network {
namespace {

// The parse result is dereferenced unchecked, so pass only texts that are valid addresses.
std::vector<PeerAddress> addresses(std::initializer_list<const char*> texts) {
    std::vector<PeerAddress> out;
    for (const char* t : texts) out.push_back(*PeerAddress::from_str(t));
    return out;
}

// Compares addresses by their parsed text, which can differ from the input: host names come back
// in lower case.
std::vector<std::string> texts(const std::vector<PeerAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.text());
    return out;
}

TEST(SavedPeers, ExactFileLayout) {
    // An empty list stays on one line, and no form ends with a newline.
    EXPECT_EQ(format_saved_peers({}), "[]");
    EXPECT_EQ(format_saved_peers(addresses({"a.example:9444"})), "[\n  \"a.example:9444\"\n]");
    EXPECT_EQ(format_saved_peers(addresses({"b.example:1", "[::1]:2"})), "[\n  \"b.example:1\",\n  \"[::1]:2\"\n]");
}

TEST(SavedPeers, LoadsValidEntriesAndReportsBadOnes) {
    test::TempDir dir;
    const auto path = dir / "peers.json";
    // A file that does not exist counts as an empty list, not as an error.
    auto missing = load_added_peers(path);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    // Whitespace around the tokens is accepted, the bad entry is skipped with one message, and the
    // two spellings of the same host both come back: loading does not remove duplicates.
    test::write_file(path, " \r\n[ \"not an address\" ,\t\"A.example:9444\", \"a.example:9444\" ]\n\t ");
    testing::internal::CaptureStderr();
    auto loaded = load_added_peers(path);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(texts(*loaded), (std::vector<std::string>{"a.example:9444", "a.example:9444"}));
    EXPECT_EQ(err,
              "skipping saved peer \"not an address\": use host:port or IP:port, for example node.example:9444\n");

    // Forty valid entries, h1:1 to h40:1, of which loading keeps the first 32 in file order, so
    // the last one kept is h32.
    std::string forty = "[";
    for (int i = 1; i <= 40; ++i) forty += (i > 1 ? ",\"h" : "\"h") + std::to_string(i) + ":1\"";
    test::write_file(path, forty + "]");
    auto first32 = load_added_peers(path);
    ASSERT_TRUE(first32);
    ASSERT_EQ(first32->size(), 32u);
    EXPECT_EQ(first32->back().text(), "h32:1");
}

TEST(SavedPeers, SkipsEntriesWithAnEscapedNul) {
    test::TempDir dir;
    const auto path = dir / "peers.json";
    test::write_file(path, R"(["192.0.2.1\u0000evil:9444", "[::1\u0000junk]:9444", "a.example\u0000:1", "b.example:2"])");
    testing::internal::CaptureStderr();
    auto loaded = load_added_peers(path);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(texts(*loaded), (std::vector<std::string>{"b.example:2"}));
    EXPECT_EQ(err,
              "skipping saved peer \"192.0.2.1\\u0000evil:9444\": use host:port or IP:port, for example node.example:9444\n"
              "skipping saved peer \"[::1\\u0000junk]:9444\": use host:port or IP:port, for example node.example:9444\n"
              "skipping saved peer \"a.example\\u0000:1\": use host:port or IP:port, for example node.example:9444\n");
}

TEST(SavedPeers, RefusesFilesThatAreNoArrayOfStrings) {
    test::TempDir dir;
    const auto path = dir / "peers.json";
    // In order: an object, text after the array, a number among the strings, an unclosed array, a
    // bare string and an empty file. One element of the wrong type refuses the whole file, whereas
    // a string that is no address is merely skipped.
    for (const char* content : {"{}", "[] x", "[\"a:1\", 5]", "[\"a:1\"", "\"a:1\"", ""}) {
        test::write_file(path, content);
        auto loaded = load_added_peers(path);
        ASSERT_FALSE(loaded) << content;
        EXPECT_EQ(loaded.error().message(), "decoding saved peers") << content;
    }
    // A directory at the path exists but cannot be read as a file, so it must give the reading
    // error and not pass for a missing file.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    auto dir_read = load_added_peers(path);
    ASSERT_FALSE(dir_read);
    EXPECT_EQ(dir_read.error().message(), "reading saved peers");
}

TEST(SavedPeers, SeedingFromBootstrapList) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::vector<PeerAddress> bootstrap;
        // The exact bytes expected afterwards; none means that seeding must not create the file.
        std::optional<std::string> after;
    };
    // An existing file, even an empty list, is not filled from the bootstrap list. A saved entry
    // with the same host as a bootstrap peer takes over its port in place, so a.example:9444
    // becomes a.example:19444, and entries that end up equal merge into one. When nothing changes,
    // the compact input must survive byte for byte, which shows that the file was not rewritten.
    const Case cases[] = {
        {"first start", std::nullopt, addresses({"a.example:9444", "b.example:9444"}),
         "[\n  \"a.example:9444\",\n  \"b.example:9444\"\n]"},
        {"no bootstrap peers", std::nullopt, {}, std::nullopt},
        {"operator emptied the list", "[]", addresses({"a.example:9444"}), "[]"},
        {"bootstrap port moved", "[\"a.example:9444\", \"mine.example:9444\"]", addresses({"a.example:19444"}),
         "[\n  \"a.example:19444\",\n  \"mine.example:9444\"\n]"},
        {"already up to date", "[\"a.example:19444\",\"mine.example:9444\"]", addresses({"a.example:19444"}),
         "[\"a.example:19444\",\"mine.example:9444\"]"},
        {"duplicates collapse", "[\"a.example:1\",\"a.example:2\"]", addresses({"a.example:3"}),
         "[\n  \"a.example:3\"\n]"},
        {"bad entry kept without rewrite", "[\"bad\",\"a.example:9444\"]", addresses({"a.example:9444"}),
         "[\"bad\",\"a.example:9444\"]"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const auto path = dir / "peers.json";
        if (c.before) test::write_file(path, *c.before);
        testing::internal::CaptureStderr();
        auto seeded = seed_added_peers(path, c.bootstrap);
        // The captured text is dropped, but the call is needed: GoogleTest allows one stderr
        // capture at a time, and the next case starts another.
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(seeded) << c.name << ": " << seeded.error().chain();
        if (c.after) {
            EXPECT_EQ(test::read_file(path), *c.after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        }
    }
}

TEST(SavedPeers, PersistWritesOnlyAddedTargets) {
    test::TempDir dir;
    const auto path = dir / "peers.json";
    PeerRegistry registry;
    registry.set_saved_peers_path(path);
    registry.put_target(new_target(*PeerAddress::from_str("s.example:1"), "startup"));
    registry.put_target(new_target(*PeerAddress::from_str("d.example:1"), "discovered"));
    // Neither source qualifies for saving, yet the file is still written, as an empty list.
    ASSERT_TRUE(registry.persist());
    EXPECT_EQ(test::read_file(path), "[]");
    registry.put_target(new_target(*PeerAddress::from_str("a.example:1"), "added"));
    ASSERT_TRUE(registry.persist());
    EXPECT_EQ(test::read_file(path), "[\n  \"a.example:1\"\n]");

    // Without a path set, persisting reports success, so callers need no special case for a
    // registry that is not saved.
    PeerRegistry unsaved;
    unsaved.put_target(new_target(*PeerAddress::from_str("a.example:1"), "added"));
    EXPECT_TRUE(unsaved.persist());
}

TEST(SavedPeers, TargetListJson) {
    auto dialled = new_target(*PeerAddress::from_str("b.example:2"), "added");
    dialled.last_attempt = 17;
    dialled.last_error = "refused";
    // This flag is set but must not show up in the JSON below, while the unset attempt and error
    // of the other target appear as null.
    dialled.verified = true;
    EXPECT_EQ(targets_json({new_target(*PeerAddress::from_str("a.example:1"), "startup"), dialled}),
              "[{\"address\":\"a.example:1\",\"source\":\"startup\",\"connected\":false,\"last_attempt\":null,"
              "\"last_error\":null},{\"address\":\"b.example:2\",\"source\":\"added\",\"connected\":false,"
              "\"last_attempt\":17,\"last_error\":\"refused\"}]");
}

}  // namespace
}  // namespace ozra::adapters::consensus_network

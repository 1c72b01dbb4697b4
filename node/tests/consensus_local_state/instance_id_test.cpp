/*
 * Exercises the node's instance ID, which is created on first load and read back from its file
 * afterwards. Each test uses a fresh directory, so whether the file exists beforehand decides
 * which path runs. A stored text is either accepted in normalised form or refused, and the file
 * keeps its bytes in both cases.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "adapters/consensus_local_state/instance_id.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_local_state {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;


TEST(InstanceId, CreatedOnceThenReadBack) {
    TempDir dir;
    auto created = load_or_create_instance_id(dir.path());
    ASSERT_TRUE(created) << created.error().chain();
    ASSERT_EQ(created->size(), 32u);
    EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(dir / "instance-id"), *created);  // no line end
    EXPECT_EQ(load_or_create_instance_id(dir.path()).value(), *created);
    TempDir other;
    // A second directory must get a different ID, so the value cannot be a constant.
    EXPECT_NE(load_or_create_instance_id(other.path()).value(), *created);
}

TEST(InstanceId, StoredTexts) {
    struct Case {
        std::string content;
        std::string expected;  // empty: refused
    };
    // Whitespace around the ID is dropped and capitals are lowered, but a space inside it is
    // refused, as are 31 or 33 digits. An empty file is an error too and does not count as
    // missing.
    const Case cases[] = {
        {"0123456789ABCDEFABCDEF0123456789\n", "0123456789abcdefabcdef0123456789"},
        {"  \t0123456789abcdefABCDEF0123456789\r\n ", "0123456789abcdefabcdef0123456789"},
        {"0123456789abcdef0123456789abcde", ""},
        {"0123456789abcdef0123456789abcdef0", ""},
        {"0123456789abcdef0123456789abcdeg", ""},
        {"0123456789abcdef 0123456789abcdef", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        write_file(dir / "instance-id", c.content);
        auto id = load_or_create_instance_id(dir.path());
        if (c.expected.empty()) {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().chain(), (dir / "instance-id").string() + " does not contain a valid node instance ID");
        } else {
            ASSERT_TRUE(id) << id.error().chain();
            EXPECT_EQ(*id, c.expected);
        }
        EXPECT_EQ(read_file(dir / "instance-id"), c.content);  // never rewritten
    }
}

TEST(InstanceId, UnreadableFileIsAnError) {
    TempDir dir;
    // A directory in the file's place exists but cannot be read, and that must not lead to a new
    // ID.
    fs::create_directory(dir / "instance-id");
    auto id = load_or_create_instance_id(dir.path());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().chain(), "reading " + (dir / "instance-id").string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace ozra::adapters::consensus_local_state

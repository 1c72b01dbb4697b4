// Signatures made by the minisign program, checked by the updater's verifier.

#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "support/release_host.hpp"
#include "support/temp_dir.hpp"
#include "update/base64.hpp"

namespace ozra::desktop {
namespace {

using ozra::test::read_file;
using ozra::test::TempDir;
using ozra::test::write_file;

// The signing keys are made once and shared by the tests, which only read them; each test writes
// its own file in the shared directory.
class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        key_ = new test::SigningKey(dir_->path() / "key");
        other_ = new test::SigningKey(dir_->path() / "other");
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the keys were made at paths inside the directory, so it goes
        // last.
        delete other_;
        delete key_;
        delete dir_;
    }
    // ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
    // with EXPECT and an empty key is returned to let the test go on.
    static MinisignPublicKey public_key(const test::SigningKey& key) {
        auto parsed = parse_minisign_public_key(key.public_key_setting());
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed ? *parsed : MinisignPublicKey{};
    }

    static TempDir* dir_;
    static test::SigningKey* key_;
    static test::SigningKey* other_;
};

TempDir* Minisign::dir_ = nullptr;
test::SigningKey* Minisign::key_ = nullptr;
test::SigningKey* Minisign::other_ = nullptr;

TEST_F(Minisign, AcceptsBothAlgorithmsAndRefusesEveryAlteration) {
    const std::string content = "the release archive\n";
    const auto file = dir_->path() / "release.tar.gz";
    write_file(file, content);
    // The same checks run for both forms of signature; `prehashed` must come out as the opposite
    // of `legacy`.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto signature = parse_minisign_signature(key_->sign(file, "program:ozra-desktop version:1.0.0", legacy));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_EQ(signature->trusted_comment, "program:ozra-desktop version:1.0.0");
        const auto key = public_key(*key_);
        EXPECT_TRUE(verify_minisign(key, *signature, as_bytes(content)));

        std::string flipped = content;
        // Flips the lowest bit of the fourth byte, turning the space after "the" into "!". The
        // length stays the same, so only the content differs.
        flipped[3] ^= 0x01;
        EXPECT_EQ(verify_minisign(key, *signature, as_bytes(flipped)).error(),
                  "update archive does not match its signature");
        EXPECT_FALSE(verify_minisign(key, *signature, as_bytes(content + "x")));

        // The copy keeps both signatures and changes only the comment's text, so the comment has
        // to be covered by a signature of its own to be caught.
        auto comment = *signature;
        comment.trusted_comment = "program:ozra-desktop version:9.0.0";
        EXPECT_EQ(verify_minisign_comment(key, comment).error(), "update signature's trusted comment does not verify");

        // The right key id over another key: only the signature check can tell.
        auto impostor = public_key(*other_);
        impostor.key_id = key.key_id;
        EXPECT_FALSE(verify_minisign(impostor, *signature, as_bytes(content)));
        // With its own key id left in place, the other key is turned down by the id, which gives a
        // different message from a failed signature.
        EXPECT_EQ(verify_minisign(public_key(*other_), *signature, as_bytes(content)).error(),
                  "update signature was made with another key than the update public key");
    }
}

TEST_F(Minisign, ReadsTheKeyFileFormAndTheKeyLine) {
    const auto setting = key_->public_key_setting();
    EXPECT_EQ(setting.size(), 152u);
    const auto file = base64_decode(setting);
    ASSERT_TRUE(file);
    const std::string text(file->begin(), file->end());
    // The key line follows the comment line. Its 56 base64 characters hold 42 bytes: two for the
    // algorithm, eight for the key id and 32 for the key.
    const auto line = text.substr(text.find('\n') + 1, 56);
    // Blanks and a newline around the setting must not matter.
    const auto from_file = parse_minisign_public_key("  " + setting + "\n");
    const auto from_line = parse_minisign_public_key(line);
    ASSERT_TRUE(from_file && from_line);
    EXPECT_EQ(from_file->key, from_line->key);
    EXPECT_EQ(from_file->key_id, from_line->key_id);

    // The key's file is cut inside its key line: the tool writes the key id in
    // the comment without leading zeros, so a cut at a fixed length of the
    // base64 text would sometimes leave the key line whole.
    const std::string cut_key_line = test::base64_encode(as_bytes(text.substr(0, text.size() - 3)));
    // 150 characters is no multiple of four, so that cut is already invalid base64. The last text
    // has a valid comment line and valid base64, but its key line holds only two bytes.
    for (const std::string& bad : {std::string(), std::string("not base64"), setting.substr(0, 150), cut_key_line,
                                   test::base64_encode(as_bytes("untrusted comment: x\nRWQ=\n"))}) {
        EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
    }
}

TEST_F(Minisign, RefusesMalformedSignatureFiles) {
    const auto file = dir_->path() / "small";
    write_file(file, "x");
    const std::string good = key_->sign(file, "c");
    // Shows that the unaltered text parses, so each refusal below comes from the alteration.
    ASSERT_TRUE(parse_minisign_signature(good));
    // Splits at newlines and drops them. It relies on the text ending in a newline, as `at` moves
    // to one past each one found.
    const auto lines = [&] {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < good.size()) {
            const auto end = good.find('\n', at);
            out.push_back(good.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }();
    ASSERT_EQ(lines.size(), 4u);
    // Each text changes one thing. The added "A" breaks the multiple of four, and substr(4) takes
    // three bytes off the last signature. "EX" plus 72 bytes makes 74, the proper length of two
    // for the algorithm, eight for the key id and 64 for the signature, so only the algorithm is
    // wrong.
    const std::string cases[] = {
        "",
        lines[0] + "\n" + lines[1] + "\n",                                       // no trusted part
        lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n" + lines[3] + "\n",   // lines swapped
        lines[0] + "\n" + lines[1] + "A\n" + lines[2] + "\n" + lines[3] + "\n",  // signature line damaged
        lines[0] + "\n" + lines[1] + "\ncomment: c\n" + lines[3] + "\n",         // not a trusted comment
        lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n",
        lines[0] + "\n" + test::base64_encode(as_bytes(std::string("EX") + std::string(72, 'k'))) + "\n" + lines[2] +
            "\n" + lines[3] + "\n",  // unknown algorithm
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_minisign_signature(text)) << text;
}

}  // namespace
}  // namespace ozra::desktop

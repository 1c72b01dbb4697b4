// The wallet store operations: the new-password rule, the recovery phrase,
// and what each operation does to the file.

#include <gtest/gtest.h>

#include <string>

#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "base/hex.hpp"
#include "support/temp_dir.hpp"

// Named apart from the crash test's namespace: both files hold constants of
// the same names, and they may compile as one unit.
namespace ozra::adapters::consensus_wallet_store::store_test {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Files of these tests are stretched with the lowest count a reader accepts.
constexpr std::uint32_t FAST = WALLET_KDF_MIN_ITERATIONS;
// Both limits share one message, so the tests compare against this single copy of the full text.
const std::string PASSWORD_MESSAGE = "wallet password must contain at least 10 characters and at most 1024 bytes";

// The count is in units, not bytes: repeat("é", 9) is 9 characters and 18 bytes. Zero times gives
// an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(WalletPassword, NewPasswordRule) {
    struct Case {
        std::string name;
        std::string password;
        bool accepted;
    };
    // The lower limit counts characters and the upper one bytes, so the rows pull the two apart.
    // Three four-byte characters and six letters are 9 characters in 18 bytes: counting bytes, or
    // UTF-16 units, of which there are 12, would wrongly accept them. At the top, 341 × 3 + 2 =
    // 1,025 bytes is refused although it is just 343 characters.
    const Case cases[] = {
        {"empty", "", false},
        {"9 ASCII", "123456789", false},
        {"10 ASCII", "1234567890", true},
        {"9 two-byte characters (18 bytes)", repeat("é", 9), false},
        {"10 two-byte characters (20 bytes)", repeat("é", 10), true},
        {"3 four-byte characters and 6 ASCII (18 bytes)", repeat("😀", 3) + "abcdef", false},
        {"1,024 ASCII bytes", std::string(1024, 'p'), true},
        {"1,025 ASCII bytes", std::string(1025, 'p'), false},
        {"256 four-byte characters (1,024 bytes)", repeat("😀", 256), true},
        {"341 three-byte characters and 2 ASCII (1,025 bytes)", repeat("€", 341) + "ab", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status result = check_new_password(c.password);
        EXPECT_EQ(bool(result), c.accepted);
        // The error may be read only when the check failed, hence the condition.
        if (!result) EXPECT_EQ(result.error().to_string(), PASSWORD_MESSAGE);
    }
}

TEST(WalletStore, BadNewPasswordsAreRefusedBeforeAnythingElse) {
    TempDir dir;
    const fs::path path = dir / "wallet.json";
    // Five characters, well below the minimum of ten.
    auto created = create_recoverable(path, "short", FAST);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), PASSWORD_MESSAGE);
    // Even an unreadable phrase is not looked at.
    auto restored = restore(path, "short", "not a phrase", FAST);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().to_string(), PASSWORD_MESSAGE);
    // Neither refused call may leave a file. The next step depends on this too, since creation
    // does not overwrite.
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(create_recoverable(path, "a sound password", FAST));
    // The bytes are kept to show that a refused change does not rewrite the file, not even with
    // the same content under a new salt.
    const std::string before = read_file(path);
    // The current password is wrong too; the new one is checked first.
    auto changed = change_password(path, "wrong current password", "five5", FAST);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().to_string(), PASSWORD_MESSAGE);
    EXPECT_EQ(read_file(path), before);
}

TEST(WalletStore, CreatedPhraseRestoresTheSameWallet) {
    // Two directories, because restore refuses a path that already has a wallet.
    TempDir first, second;
    auto created = create_recoverable(first / "wallet.json", "creation password", FAST);
    ASSERT_TRUE(created) << created.error().to_string();
    const std::string phrase = created->recovery_phrase.str();
    // 23 spaces separate 24 words. The check for double spaces belongs with it, since otherwise an
    // empty gap could stand in for a word.
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
    EXPECT_EQ(phrase.find("  "), std::string::npos);

    // Works the phrase out again from the file and the password, so it must not depend on anything
    // that only the creating call knew.
    const auto shown = recovery_phrase(first / "wallet.json", "creation password");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->str(), phrase);
    auto file_key = public_key(first / "wallet.json");
    ASSERT_TRUE(file_key);
    EXPECT_EQ(*file_key, created->root_key.public_key());

    // The password differs from the one used at creation: the phrase alone must determine the key,
    // and the password just seals the new file.
    auto restored = restore(second / "wallet.json", "another password", phrase, FAST);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(restored->public_key(), created->root_key.public_key());
    EXPECT_EQ(restored->secret(), created->root_key.secret());

    // Reads the restored wallet back from disk, since the checks above looked only at the returned
    // key.
    auto loaded = load(second / "wallet.json", "another password");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->secret(), created->root_key.secret());
}

TEST(WalletStore, NeverOverwritesOnCreateOrRestore) {
    TempDir dir;
    const fs::path path = dir / "wallet.json";
    ASSERT_TRUE(create_recoverable(path, "the first password", FAST));
    // Taken before both attempts, so the comparison at the end covers create and restore together.
    const std::string before = read_file(path);
    auto again = create_recoverable(path, "the second password", FAST);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "refusing to overwrite existing wallet");
    // This is a valid 24-word phrase and the password is long enough, so the existing file is the
    // one reason left to refuse.
    auto restored = restore(path, "the second password", repeat("zoo ", 23) + "vote", FAST);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().to_string(), "refusing to overwrite existing wallet");
    EXPECT_EQ(read_file(path), before);
}

TEST(WalletStore, RestoreTakesTheEntropyOf24WordsOnly) {
    TempDir dir;
    const fs::path path = dir / "wallet.json";
    struct Case {
        std::string name;
        std::string phrase;
        std::vector<std::string> messages;
    };
    // 23 words with a trailing space; each use adds the 24th word, which also carries the
    // checksum.
    const std::string abandon = repeat("abandon ", 23);
    // The first two phrases are sound mnemonics of another length and get the single message about
    // 24 words. The other three are not valid mnemonics, so the cause follows as a second message.
    // Thirteen words belong to this second group, because no mnemonic has that length.
    const Case refused[] = {
        {"valid 12 words", repeat("abandon ", 11) + "about", {"recovery phrase must contain 24 words"}},
        {"valid 15 words", repeat("abandon ", 14) + "address", {"recovery phrase must contain 24 words"}},
        {"wrong checksum", abandon + "abandon", {"invalid recovery phrase", "mnemonic checksum does not match"}},
        {"capital word", abandon + "ART",
         {"invalid recovery phrase", "mnemonic contains a word that is not in the English word list"}},
        {"13 words", repeat("abandon ", 12) + "about",
         {"invalid recovery phrase", "mnemonic has 13 words, expected 12, 15, 18, 21 or 24"}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = restore(path, "restore password", c.phrase, FAST);
        ASSERT_FALSE(result);
        // Compares the whole chain, so an extra or missing message fails as well.
        EXPECT_EQ(result.error().messages(), c.messages);
        EXPECT_FALSE(fs::exists(path));
    }

    // The published all-zero vector: the seed is the entropy itself, and the
    // root key is the RFC 8032 key of 32 zero bytes.
    const auto zero = restore(path, "restore password", abandon + "art", FAST);
    ASSERT_TRUE(zero) << zero.error().to_string();
    EXPECT_EQ(hex(zero->secret().view()), std::string(64, '0'));
    EXPECT_EQ(hex(zero->public_key()), "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
}

TEST(WalletStore, LoadChecksPasswordAndKey) {
    TempDir dir;
    const fs::path path = dir / "wallet.json";
    auto created = create_recoverable(path, "the load password", FAST);
    ASSERT_TRUE(created);

    // Differs only in the case of the last letter.
    auto wrong = load(path, "the load passworD");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "invalid wallet password or corrupted wallet");
    // The rule for new passwords does not apply to opening.
    auto loaded = load(path, "the load password");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_key(), created->root_key.public_key());

    // A file whose sealed seed belongs to another public key.
    const SigningKey other{Seed(std::array<std::uint8_t, 32>{7}.data())};
    // write_wallet neither compares the seed with the key nor applies the rule for new passwords,
    // so it can make a file that the other operations would not. The five-character password also
    // shows that load opens a file whose password is too short for a new wallet.
    ASSERT_TRUE(write_wallet(dir / "mismatch.json", created->root_key.secret(), other.public_key(), "short", false, FAST));
    // Decryption succeeds, as the file was sealed with the same wrong key that it records. The
    // mismatch appears when the key derived from the seed is compared with the recorded one.
    auto mismatch = load(dir / "mismatch.json", "short");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().to_string(), "wallet public key does not match encrypted seed");
}

TEST(WalletStore, ChangePasswordAndShowPhrase) {
    TempDir dir;
    const fs::path path = dir / "wallet.json";
    auto created = create_recoverable(path, "the old password", FAST);
    ASSERT_TRUE(created);

    // One snapshot serves two checks: showing the phrase must not touch the file, and neither must
    // a change with a wrong password.
    const std::string before = read_file(path);
    auto phrase = recovery_phrase(path, "the old password");
    ASSERT_TRUE(phrase);
    EXPECT_EQ(*phrase, created->recovery_phrase);
    EXPECT_EQ(read_file(path), before);
    auto wrong_phrase = recovery_phrase(path, "not the password");
    ASSERT_FALSE(wrong_phrase);
    EXPECT_EQ(wrong_phrase.error().to_string(), "invalid wallet password or corrupted wallet");

    // The new password is a sound one, because it is checked first and would otherwise hide the
    // error about the current password.
    auto wrong = change_password(path, "not the password", "the new password", FAST);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "invalid wallet password or corrupted wallet");
    EXPECT_EQ(read_file(path), before);

    auto changed = change_password(path, "the old password", "the new password", FAST);
    ASSERT_TRUE(changed) << changed.error().to_string();
    // A password change seals the same seed again, so the key and the recovery phrase stay valid.
    EXPECT_EQ(changed->secret(), created->root_key.secret());
    // Both directions are needed: the old password must stop working and the new one must open the
    // file.
    auto old_fails = load(path, "the old password");
    ASSERT_FALSE(old_fails);
    EXPECT_EQ(old_fails.error().to_string(), "invalid wallet password or corrupted wallet");
    auto reloaded = load(path, "the new password");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->secret(), created->root_key.secret());
}

}  // namespace
}  // namespace ozra::adapters::consensus_wallet_store::store_test

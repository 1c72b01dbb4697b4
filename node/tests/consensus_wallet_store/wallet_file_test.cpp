// wallet.json: the committed golden file, the messages for damaged files, the
// limits on size and iterations, and what a write leaves on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "adapters/consensus_wallet_store/wallet_file.hpp"
#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "base/hex.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_wallet_store {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Only an unset variable selects the default, which is relative to the working directory, so
// without it the tests must start from the directory that contains node/. A variable that is set
// but empty is used as it stands.
std::string data_dir() {
    const char* dir = std::getenv("OZRA_TEST_DATA");
    return dir ? dir : "node/tests/data";
}

// Byte i is first + i, cut to eight bits: counting_seed(1) holds 01 to 20 in hex,
// counting_seed(40) the decimal values 40 to 71. Different first values therefore give different
// seeds, and each run gets the same ones.
Seed counting_seed(std::uint8_t first) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return Seed(bytes.data());
}

// A fixed salt makes the derived key repeatable. The index itself is the value, so the sixteen
// bytes run from 00 to 0f.
Salt golden_salt() {
    Salt salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
    return salt;
}

// Starts at a0 so that no nonce byte equals a salt byte; a mix-up of the two fields would show in
// the golden text.
Nonce golden_nonce() {
    Nonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
    return nonce;
}

// The mask drops the file type but keeps the set-user, set-group and sticky bits beside the nine
// permission bits, so a comparison with 0600 also fails on those. If stat fails, the expectation
// records it and the zeroed struct yields 0, which cannot pass for 0600.
mode_t permission_bits(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A directory iterator promises no order, so the names are sorted before tests compare them with a
// literal list. Every entry counts, which is how a temporary file left behind is noticed;
// subdirectories are listed but not entered.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The golden file was made by an independent implementation (Python's
// hashlib and cryptography packages) from seed 01..20, salt 00..0f, nonce
// a0..ab and the password below; the node must write exactly these bytes.
TEST(WalletFile, GoldenFileIsWrittenByteForByteAndLoads) {
    const fs::path golden = data_dir() + "/wallet_golden.json";
    const std::string expected = read_file(golden);
    // Stops here if the golden file has another length, for example after a conversion of line
    // ends, before a long text comparison hides the cause.
    ASSERT_EQ(expected.size(), 393u);
    const Seed seed = counting_seed(1);
    const SigningKey key(seed);
    // Encryption is repeatable once password, salt, nonce and count are all given, so the whole
    // text can be compared, including layout and member order.
    EXPECT_EQ(wallet_file_text(seed, key.public_key(), "golden wallet password", golden_salt(), golden_nonce(),
                               WALLET_KDF_ITERATIONS),
              expected);

    // The public key is readable without the password. The literal below also pins it to a value
    // that no code under test computed in this run.
    const auto pk = public_key(golden);
    ASSERT_TRUE(pk) << pk.error().to_string();
    EXPECT_EQ(hex(*pk), "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
    // Reading is checked apart from writing: the seed must come back out of the committed
    // ciphertext, and the key that load returns must agree with the one stored in the clear.
    const auto loaded = load(golden, "golden wallet password");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->secret(), seed);
    EXPECT_EQ(loaded->public_key(), *pk);
}

// A file text with these members, in the pretty layout, in the given order.
std::string render(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The value goes in verbatim, so a string must bring its own quotes. That lets a case put
        // a number, a quoted text or a nested array in the same place.
        out += "  \"" + members[i].first + "\": " + members[i].second;
        // The comma depends on the position in the list, not on the member, so dropping, adding or
        // reordering members still gives well-formed JSON.
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    return out + "}\n";
}

// Adds quotes without escaping, so the text must hold no quote, backslash or control character.
std::string json_string(const std::string& text) { return "\"" + text + "\""; }

// A sound file sealed under "damage test password" at the lowest accepted
// count, as members that a case can change.
struct SoundFile {
    // Must stay declared before public_key: members are initialised in declaration order, and the
    // key is computed from this seed.
    Seed seed = counting_seed(40);
    Hash32 public_key = SigningKey(seed).public_key();
    std::vector<std::pair<std::string, std::string>> members;

    SoundFile() {
        // The real writer seals the file and its text is then split, so each damaged case differs
        // from a sound file in just the member it names.
        const std::string text =
            wallet_file_text(seed, public_key, "damage test password", golden_salt(), golden_nonce(), 100000);
        const auto parsed = read_members(text);
        members = parsed;
    }

    // Splits the pretty layout and is no general JSON reader: each member must sit on its own line
    // after two spaces. Take a text that starts with a brace, a newline and "version": 1, with its
    // comma. The match is at 1, the name starts at 5, its closing quote is at 12, the value starts
    // at 15 and the newline is at 17; the comma at 16 is cut off, which leaves the value 1.
    static std::vector<std::pair<std::string, std::string>> read_members(const std::string& text) {
        std::vector<std::pair<std::string, std::string>> out;
        std::size_t pos = 0;
        while ((pos = text.find("\n  \"", pos)) != std::string::npos) {
            const std::size_t key_end = text.find('"', pos + 4);
            // Steps over the closing quote, the colon and one space.
            const std::size_t value_start = key_end + 3;
            std::size_t value_end = text.find('\n', value_start);
            // The comma separates members and is not part of the value; the last member has none.
            if (text[value_end - 1] == ',') --value_end;
            out.emplace_back(text.substr(pos + 4, key_end - pos - 4), text.substr(value_start, value_end - value_start));
            // The search resumes before the newline, not after it, because that newline begins the
            // pattern for the next member.
            pos = value_end;
        }
        return out;
    }

    // Works on a copy, so one SoundFile serves all cases. The value must be complete JSON, quotes
    // included. A name that matches nothing leaves the text sound, and a case expecting a refusal
    // would then fail.
    std::string with(const std::string& key, const std::string& value) const {
        auto changed = members;
        for (auto& m : changed)
            if (m.first == key) m.second = value;
        return render(changed);
    }
    // A name that matches nothing removes nothing. Removing the last member is fine too, since
    // render sets the commas anew.
    std::string without(const std::string& key) const {
        auto changed = members;
        std::erase_if(changed, [&](const auto& m) { return m.first == key; });
        return render(changed);
    }
    // String values come back with their quotes, which is why callers start at index 1 when they
    // want the bare digits. An unknown name throws, as there is no member to return a reference
    // to.
    const std::string& value(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return m.second;
        throw std::runtime_error("no member " + key);
    }
};

TEST(WalletFile, SoundFileRoundTrips) {
    TempDir dir;
    const SoundFile sound;
    // Guards the helper itself: had read_members missed a member, the damaged cases would fail for
    // a reason other than the one they name.
    ASSERT_EQ(sound.members.size(), 8u);
    write_file(dir / "wallet.json", render(sound.members));
    const auto seed = decrypt_seed(dir / "wallet.json", "damage test password");
    ASSERT_TRUE(seed) << seed.error().to_string();
    EXPECT_EQ(seed->seed, sound.seed);
    EXPECT_EQ(seed->public_key, sound.public_key);
}

// The chain of messages of decrypt_seed for damaged files; a JSON cause is
// compared up to its position.
TEST(WalletFile, DamagedFilesFailWithTheirMessages) {
    TempDir dir;
    const SoundFile f;
    const std::string other_key = hex(SigningKey(counting_seed(90)).public_key());
    // Skips the opening quote and takes 96 hex digits, which are 48 bytes: the 32-byte seed and
    // the 16-byte Poly1305 tag.
    const std::string sealed = f.value("ciphertext").substr(1, 96);
    std::string flipped = sealed;
    // Picks a digit that surely differs from the present one and is still valid hex, so the change
    // gets past hex decoding and is caught by authentication. Digit 10 is the high half of byte 5.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    std::string upper_key = f.value("public_key");
    // The quotes around the value pass through unchanged. The cast to unsigned char is needed
    // because toupper is undefined for negative values other than EOF.
    for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string name;
        std::string text;
        // The expected chain, outermost message first; an empty list means that the file must
        // decrypt.
        std::vector<std::string> messages;
    };
    std::vector<Case> cases;
    // Each of the eight members is required, so each is left out once.
    for (const char* key : {"version", "public_key", "algorithm", "kdf", "kdf_iterations", "salt", "nonce", "ciphertext"})
        cases.push_back({std::string("missing ") + key, f.without(key),
                         {"decoding wallet file", std::string("missing field `") + key + "`"}});
    cases.push_back({"version 2", f.with("version", "2"), {"unsupported wallet version"}});
    cases.push_back({"version 0", f.with("version", "0"), {"unsupported wallet version"}});
    // A wrong type stops in decoding, while a number of the right type but the wrong value, as in
    // the two cases above, gets as far as the version check.
    cases.push_back({"version as text", f.with("version", "\"1\""),
                     {"decoding wallet file", "invalid type: string \"1\", expected u32"}});
    cases.push_back({"algorithm", f.with("algorithm", json_string("aes-256-gcm")), {"unsupported wallet encryption parameters"}});
    cases.push_back({"algorithm case", f.with("algorithm", json_string("ChaCha20Poly1305")),
                     {"unsupported wallet encryption parameters"}});
    cases.push_back({"kdf", f.with("kdf", json_string("scrypt")), {"unsupported wallet encryption parameters"}});
    // One below and one above the accepted range of 100,000 to 1,000,000. The file was sealed with
    // another count, yet the message is about the count, not the password.
    cases.push_back({"kdf 99999", f.with("kdf_iterations", "99999"), {"unsupported wallet KDF iteration count"}});
    cases.push_back({"kdf 1000001", f.with("kdf_iterations", "1000001"), {"unsupported wallet KDF iteration count"}});
    cases.push_back({"kdf 0", f.with("kdf_iterations", "0"), {"unsupported wallet KDF iteration count"}});
    // 62 digits decode to 31 whole bytes, so the length is at fault; the 63 digits of the next
    // case are no whole number of bytes and get a message of their own.
    cases.push_back({"public key 62 digits", f.with("public_key", json_string(f.value("public_key").substr(1, 62))),
                     {"invalid wallet public key", "hex value has incorrect length"}});
    cases.push_back({"public key odd", f.with("public_key", json_string(f.value("public_key").substr(1, 63))),
                     {"invalid wallet public key", "hex value has odd length"}});
    // The stored value is a quote, 64 digits and a quote. Taking 63 characters from index 2 drops
    // the first digit, and the g takes its place, so the length stays right and only the character
    // is wrong.
    cases.push_back({"public key bad character", f.with("public_key", json_string("g" + f.value("public_key").substr(2, 63))),
                     {"invalid wallet public key", "invalid hex character"}});
    cases.push_back({"salt 15 bytes", f.with("salt", json_string(std::string(30, 'a'))),
                     {"invalid wallet salt", "hex value has incorrect length"}});
    cases.push_back({"salt odd", f.with("salt", json_string(std::string(31, 'a'))), {"invalid wallet salt", "hex value has odd length"}});
    // 31 letters and a space make the right length of 32, which shows that blanks are refused and
    // not trimmed.
    cases.push_back({"salt bad character", f.with("salt", json_string(std::string(31, 'a') + " ")),
                     {"invalid wallet salt", "invalid hex character"}});
    cases.push_back({"nonce 13 bytes", f.with("nonce", json_string(std::string(26, '0'))),
                     {"invalid wallet nonce", "hex value has incorrect length"}});
    cases.push_back({"nonce odd", f.with("nonce", json_string(std::string(23, '0'))), {"invalid wallet nonce", "hex value has odd length"}});
    // Again the full 24 characters, with the x as the last one.
    cases.push_back({"nonce bad character", f.with("nonce", json_string(std::string(22, '0') + "0x")),
                     {"invalid wallet nonce", "invalid hex character"}});
    // 95 digits remain.
    cases.push_back({"ciphertext odd", f.with("ciphertext", json_string(sealed.substr(1))),
                     {"invalid wallet ciphertext", "hex value has odd length"}});
    cases.push_back({"ciphertext bad character", f.with("ciphertext", json_string("zz" + sealed.substr(2))),
                     {"invalid wallet ciphertext", "invalid hex character"}});
    // 15 whole bytes are fewer than the tag alone. The digits are valid hex, so the failure is
    // reported as a failed opening and not as a hex error.
    cases.push_back({"ciphertext 30 digits", f.with("ciphertext", json_string(sealed.substr(0, 30))),
                     {"invalid wallet password or corrupted wallet"}});
    cases.push_back({"ciphertext empty", f.with("ciphertext", json_string("")), {"invalid wallet password or corrupted wallet"}});
    cases.push_back({"ciphertext changed", f.with("ciphertext", json_string(flipped)), {"invalid wallet password or corrupted wallet"}});
    // The other key is well formed, but the public key is part of the authenticated data, so the
    // tag no longer matches.
    cases.push_back({"another public key", f.with("public_key", json_string(other_key)),
                     {"invalid wallet password or corrupted wallet"}});
    // The second salt equals the first; repeating a name is refused even when the values agree.
    cases.push_back({"duplicate member", render([&] {
                         auto m = f.members;
                         m.push_back({"salt", f.value("salt")});
                         return m;
                     }()),
                     {"decoding wallet file", "duplicate field `salt`"}});
    cases.push_back({"trailing text", render(f.members) + "{}", {"decoding wallet file", "trailing characters"}});
    cases.push_back({"not an object", "\"wallet\"\n", {"decoding wallet file", "invalid type: string \"wallet\", expected struct WalletFile"}});
    // Accepted variations: these decrypt.
    cases.push_back({"capital public key", f.with("public_key", upper_key), {}});
    // The unknown member goes in third place and holds brackets and escaped quotes, so the reader
    // must skip a nested value correctly to find the members after it.
    cases.push_back({"extra member", render([&] {
                         auto m = f.members;
                         m.insert(m.begin() + 2, {"comment", "[1, {\"a\": null}]"});
                         return m;
                     }()),
                     {}});
    cases.push_back({"reversed order", render(std::vector(f.members.rbegin(), f.members.rend())), {}});
    // The values alone, in the order in which the writer puts the members, so position replaces
    // the name. Every value is followed by a comma, and the last comma is then overwritten with
    // the closing bracket.
    cases.push_back({"array form", [&] {
                         std::string text = "[";
                         for (const auto& m : f.members) text += m.second + ",";
                         text.back() = ']';
                         return text;
                     }(),
                     {}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "wallet.json", c.text);
        const auto result = decrypt_seed(dir / "wallet.json", "damage test password");
        if (c.messages.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->seed, f.seed);
            continue;
        }
        ASSERT_FALSE(result);
        const auto& got = result.error().messages();
        // Equal lengths must be certain before the loop indexes both lists with the same i.
        ASSERT_EQ(got.size(), c.messages.size()) << result.error().to_string();
        // Compares as many characters as the expected message has, so a position after a JSON
        // message does not matter.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].substr(0, c.messages[i].size()), c.messages[i]);
        // A single message carries no position, so it must match in full; the prefix comparison
        // alone would let extra text through.
        if (c.messages.size() == 1) EXPECT_EQ(got[0], c.messages[0]);
    }
}

TEST(WalletFile, WrongPasswordAndWrongSeedLength) {
    TempDir dir;
    const SoundFile f;
    write_file(dir / "wallet.json", render(f.members));
    // Differs from the right password in its last letter.
    auto wrong = decrypt_seed(dir / "wallet.json", "damage test passwore");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "invalid wallet password or corrupted wallet");

    // An authentic ciphertext of 31 bytes: the file is sound, the content not a seed.
    const EncryptionKey key = encryption_key("damage test password", golden_salt(), 100000);
    // 53 bytes are a 21-byte tag text followed by the 32-byte public key. The layout has to equal
    // what decrypt_seed authenticates, or opening would fail with the password message and never
    // reach the check of the seed length.
    std::array<std::uint8_t, 53> aad{};
    std::copy(WALLET_AAD_TAG.begin(), WALLET_AAD_TAG.end(), aad.begin());
    std::copy(f.public_key.begin(), f.public_key.end(), aad.begin() + 21);
    // Seals the first 31 bytes of the seed under the nonce already in the file. With the 16-byte
    // tag that makes 47 bytes, or 94 hex digits.
    const Bytes short_seal = seal(key, golden_nonce(), aad, ByteView(f.seed.data(), 31));
    write_file(dir / "wallet.json", f.with("ciphertext", json_string(hex(short_seal))));
    auto shorter = decrypt_seed(dir / "wallet.json", "damage test password");
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().to_string(), "invalid decrypted wallet seed length");
}

TEST(WalletFile, SizeAndIterationLimitsOnReading) {
    TempDir dir;
    const SoundFile f;
    const std::string sound = render(f.members);
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: read
    };
    // Spaces after the closing brace are valid JSON, so size is all that the first two rows vary:
    // a sound text of 393 bytes takes 15,991 spaces to reach 16,384, and one more must be refused.
    // The count of 1,000,000 reads well although the file was sealed with 100,000, because these
    // calls take no password and decrypt nothing.
    const Case cases[] = {
        {"16,384 bytes", sound + std::string(16384 - sound.size(), ' '), ""},
        {"16,385 bytes", sound + std::string(16385 - sound.size(), ' '), "wallet file exceeds size limit"},
        {"100,000 iterations", f.with("kdf_iterations", "100000"), ""},
        {"1,000,000 iterations", f.with("kdf_iterations", "1000000"), ""},
        {"99,999 iterations", f.with("kdf_iterations", "99999"), "unsupported wallet KDF iteration count"},
        {"1,000,001 iterations", f.with("kdf_iterations", "1000001"), "unsupported wallet KDF iteration count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "wallet.json", c.text);
        const auto read = read_wallet_file(dir / "wallet.json");
        // Both ways of reading must apply the same limits and give the same message.
        const auto key = public_key(dir / "wallet.json");
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().to_string();
            ASSERT_TRUE(key);
            EXPECT_EQ(*key, f.public_key);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().to_string(), c.error);
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().to_string(), c.error);
        }
    }

    // An absent file already fails when its metadata is read, and the system's reason follows as
    // the second message.
    const auto missing = public_key(dir / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().messages().at(0), "reading wallet metadata " + (dir / "absent.json").string());
    EXPECT_EQ(missing.error().messages().at(1), "No such file or directory (os error 2)");

    // A directory does have metadata, so it fails at a later step than the absent file and under a
    // different outer message.
    const auto directory = public_key(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().messages().at(0), "reading wallet " + dir.path().string());
}

TEST(WalletFile, WriteInstallsAPrivateCompleteFile) {
    TempDir dir;
    // Neither parent directory exists yet; the write has to create both.
    const fs::path path = dir / "nested/deeper/wallet.json";
    const Seed seed = counting_seed(7);
    const Hash32 pk = SigningKey(seed).public_key();

    ASSERT_TRUE(write_wallet(path, seed, pk, "first password", false, 100000));
    EXPECT_EQ(permission_bits(path), 0600u);
    // The full listing shows that the temporary file is gone after a successful write.
    EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"wallet.json"});
    const std::string first = read_file(path);
    // The same size as the golden file: 100000 has as many digits as 210000, and the other members
    // have fixed widths.
    EXPECT_EQ(first.size(), 393u);
    EXPECT_EQ(first.back(), '\n');

    // Not replacing: the existing file stays as it is.
    const auto refused = write_wallet(path, counting_seed(8), pk, "second password", false, 100000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "refusing to overwrite existing wallet");
    EXPECT_EQ(read_file(path), first);

    // Replacing: fresh salt and nonce and the full count, whatever the old file had.
    ASSERT_TRUE(write_wallet(path, seed, pk, "second password", true));
    const auto rewritten = read_wallet_file(path);
    ASSERT_TRUE(rewritten);
    // Places 5 and 6 are salt and nonce in the writer's order. If that order changed, the two
    // inequalities below would still hold but prove nothing. The old values keep their quotes,
    // hence json_string around the new ones.
    const auto old = SoundFile::read_members(first);
    EXPECT_EQ(rewritten->kdf_iterations, 210000u);
    EXPECT_NE(json_string(rewritten->salt), old[5].second);
    EXPECT_NE(json_string(rewritten->nonce), old[6].second);
    EXPECT_EQ(permission_bits(path), 0600u);
    EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"wallet.json"});
    const auto reopened = decrypt_seed(path, "second password");
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(reopened->seed, seed);
}

TEST(WalletFile, WriteFailuresLeaveTheTargetAlone) {
    TempDir dir;
    const Seed seed = counting_seed(9);
    const Hash32 pk = SigningKey(seed).public_key();
    // A directory in the way of the target: rename refuses to replace it.
    fs::create_directory(dir / "wallet.json");
    // Replacing is allowed here, so the write gets as far as the rename, and the listing below
    // shows that its temporary file was removed after the failure.
    const auto replaced = write_wallet(dir / "wallet.json", seed, pk, "some password", true, 100000);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().messages().at(0), "replacing wallet");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"wallet.json"});
    EXPECT_TRUE(fs::is_directory(dir / "wallet.json"));

    // A dangling symbolic link under the target name: its metadata cannot be
    // read, so the write goes on, and the hard link still refuses the name.
    fs::create_symlink(dir / "nowhere", dir / "linked.json");
    const auto linked = write_wallet(dir / "linked.json", seed, pk, "some password", false, 100000);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().messages(),
              (std::vector<std::string>{"installing wallet without overwrite", "File exists (os error 17)"}));
    // The link must survive as a link, and the write must not have gone through it to create the
    // file it points to.
    EXPECT_TRUE(fs::is_symlink(dir / "linked.json"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"linked.json", "wallet.json"}));

    // A file where a parent directory should be.
    write_file(dir / "blocker", "x");
    const auto nested = write_wallet(dir / "blocker/wallet.json", seed, pk, "some password", false, 100000);
    ASSERT_FALSE(nested);
    // Fixes that there is one message but leaves its wording open.
    EXPECT_EQ(nested.error().messages().size(), 1u);
    EXPECT_EQ(read_file(dir / "blocker"), "x");
}

TEST(WalletFile, TemporaryNameReplacesTheExtension) {
    // Eight bytes become sixteen lower-case hex digits, leading zeros kept, as 01 shows.
    const std::array<std::uint8_t, 8> random{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // The directory stays the same, which keeps the temporary file on the target's file system,
    // where rename and hard links work. A name without an extension gets the suffix appended.
    EXPECT_EQ(temporary_wallet_path("/data/wallet.json", random), fs::path("/data/wallet.tmp-0123456789abcdef"));
    EXPECT_EQ(temporary_wallet_path("wallet", random), fs::path("wallet.tmp-0123456789abcdef"));
}

}  // namespace
}  // namespace ozra::adapters::consensus_wallet_store

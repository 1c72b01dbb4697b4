// Known answers for the wallet's primitives, through the functions the wallet
// file uses: PBKDF2-HMAC-SHA256 (RFC 7914), ChaCha20-Poly1305 (RFC 8439) and
// BIP-39 English mnemonics (the published vectors for 32-byte entropy).

#include <gtest/gtest.h>

#include <string>

#include "adapters/consensus_wallet_store/crypto.hpp"
#include "adapters/consensus_wallet_store/mnemonic.hpp"
#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "base/hex.hpp"

namespace ozra::adapters::consensus_wallet_store {
namespace {

// For well-formed constants only: the result of the parse is taken without a check.
Bytes unhex(std::string_view text) { return from_hex(text).value(); }

// Each case fixes password, salt and iteration count, so the derived key can be compared byte for
// byte.
TEST(WalletCrypto, Pbkdf2MatchesRfc7914) {
    // The first 32 bytes of the RFC's 64-byte outputs are the first PBKDF2
    // block, which is the whole of a 32-byte key.
    EXPECT_EQ(hex(encryption_key("passwd", as_bytes("salt"), 1).view()),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    // With one iteration the block is a single HMAC result. Only a higher count such as this one
    // exercises the repeated HMACs that are XORed together.
    EXPECT_EQ(hex(encryption_key("Password", as_bytes("NaCl"), 80000).view()),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

// One complete set of inputs with the expected output. sealed_hex is the ciphertext followed
// directly by the 16-byte tag, the layout that seal returns and open_sealed takes.
struct AeadVector {
    EncryptionKey key;
    Nonce nonce{};
    Bytes aad;
    std::string plaintext;
    std::string sealed_hex;
};

AeadVector rfc8439() {
    AeadVector v;
    const Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // The constructor gets a bare pointer and no length, so the buffer has to hold the whole key;
    // the 64 hex digits above give 32 bytes.
    v.key = EncryptionKey(key.data());
    const Bytes nonce = unhex("070000004041424344454647");
    std::copy(nonce.begin(), nonce.end(), v.nonce.begin());
    v.aad = unhex("50515253c0c1c2c3c4c5c6c7");
    v.plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    // The first three pieces are the ciphertext, 48 + 48 + 18 = 114 bytes, as long as the
    // plaintext. The last piece is the tag, which makes 130 bytes in all. At 114 bytes the text
    // also runs past one 64-byte ChaCha20 block into a second.
    v.sealed_hex =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    return v;
}

TEST(WalletCrypto, ChaCha20Poly1305MatchesRfc8439) {
    const AeadVector v = rfc8439();
    // The caller supplies the nonce, so sealing is deterministic and the output can be compared
    // exactly.
    EXPECT_EQ(hex(seal(v.key, v.nonce, v.aad, as_bytes(v.plaintext))), v.sealed_hex);
    // Opens the published bytes, not the output of seal, so a mistake shared by both directions
    // cannot cancel itself out.
    const auto opened = open_sealed(v.key, v.nonce, v.aad, unhex(v.sealed_hex));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->view().begin(), opened->view().end()), v.plaintext);
}

// Each case starts from a sealed message that opens, and alters one input while the others stay as
// they were, so a refusal can only come from that change.
TEST(WalletCrypto, OpeningRefusesAnyChangeAndShortInput) {
    const AeadVector v = rfc8439();
    const Bytes sealed = unhex(v.sealed_hex);

    Bytes flipped_body = sealed;
    // One bit of the first ciphertext byte, 0xd3 to 0xd2.
    flipped_body[0] ^= 1;
    EXPECT_FALSE(open_sealed(v.key, v.nonce, v.aad, flipped_body));
    Bytes flipped_tag = sealed;
    // The top bit of the very last byte, 0x91 to 0x11, so a tag comparison that stopped early
    // would be caught.
    flipped_tag.back() ^= 0x80;
    EXPECT_FALSE(open_sealed(v.key, v.nonce, v.aad, flipped_tag));
    Bytes other_aad = v.aad;
    // The associated data is not part of the sealed bytes; it only enters the tag, so the tag
    // alone can reveal this change.
    other_aad[3] ^= 1;
    EXPECT_FALSE(open_sealed(v.key, v.nonce, other_aad, sealed));
    Nonce other_nonce = v.nonce;
    // Index 11 is the last of the 12 nonce bytes. The nonce feeds both the keystream and the
    // one-time tag key, so the tag no longer matches.
    other_nonce[11] ^= 1;
    EXPECT_FALSE(open_sealed(v.key, other_nonce, v.aad, sealed));

    // Shorter than the tag; exactly a tag is an empty plaintext, which a
    // tag computed over nothing must still authenticate.
    EXPECT_FALSE(open_sealed(v.key, v.nonce, v.aad, ByteView(sealed.data(), 15)));
    // Sealing nothing still yields the 16-byte tag, which covers the associated data.
    const Bytes empty_sealed = seal(v.key, v.nonce, v.aad, {});
    ASSERT_EQ(empty_sealed.size(), 16u);
    const auto empty = open_sealed(v.key, v.nonce, v.aad, empty_sealed);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
    // These 16 bytes are the start of a ciphertext read as a tag over an empty message. The length
    // is acceptable, so the refusal has to come from the tag check.
    EXPECT_FALSE(open_sealed(v.key, v.nonce, v.aad, ByteView(sealed.data(), 16)));
}

// Both arrays start zeroed, so a fill that reported success without writing anything would leave
// them equal and fail here. For 300 random bytes a chance match is out of the question.
TEST(WalletCrypto, RandomBytesDiffer) {
    std::array<std::uint8_t, 300> a{}, b{};
    ASSERT_TRUE(fill_random(a));
    ASSERT_TRUE(fill_random(b));
    EXPECT_NE(a, b);
}

// Ed25519 derives its per-signature nonce from the key and the message, not from a random source,
// so signatures can be compared with fixed values.
TEST(WalletCrypto, Ed25519KeysAndSignaturesMatchRfc8032) {
    struct Vector {
        std::string secret, public_key, message, signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const Vector& v : vectors) {
        const Bytes secret = unhex(v.secret);
        // Seed, too, takes a bare pointer, and each secret above decodes to the 32 bytes it needs.
        const SigningKey key{Seed(secret.data())};
        EXPECT_EQ(hex(key.public_key()), v.public_key);
        EXPECT_EQ(hex(key.sign(unhex(v.message))), v.signature);
        // A copy shares the key object and signs the same.
        const SigningKey copy = key;
        EXPECT_EQ(hex(copy.sign(unhex(v.message))), v.signature);
    }
}

// Published BIP-39 vectors (English) for 32 bytes of entropy.
const std::pair<std::string, std::string> BIP39_VECTORS[] = {
    {std::string(64, '0'),
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon art"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal winner "
     "thank year wave sausage worth title"},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
     "letter advice cage absurd amount doctor acoustic bless"},
    {std::string(64, 'f'),
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis maple "
     "dilemma loan word shrug inflict delay length"},
    {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
     "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation flash devote "
     "level hobby quick inner drive ghost inside"},
    {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
     "all hour make first leader extend hole alien behind guard gospel lava path output census museum junior mass "
     "reopen famous sing advance salt reform"},
    {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
     "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol group "
     "space point ten exist slush involve unfold"},
};

// Both directions start from the table, so neither relies on the other's result. A phrase of 24
// words carries 24 * 11 = 264 bits: 256 of entropy and 8 of checksum. The last word therefore
// mixes 3 entropy bits with the checksum, which is why it breaks the pattern in the repetitive
// phrases.
TEST(Bip39, PublishedVectorsBothWays) {
    for (const auto& [entropy_hex, phrase] : BIP39_VECTORS) {
        SCOPED_TRACE(entropy_hex);
        EXPECT_EQ(mnemonic_from_entropy(unhex(entropy_hex)).str(), phrase);
        const auto entropy = entropy_from_mnemonic(phrase);
        ASSERT_TRUE(entropy) << entropy.error().to_string();
        EXPECT_EQ(hex(entropy->view()), entropy_hex);
    }
}

TEST(Bip39, WordListIsTheEnglishListInOrder) {
    EXPECT_EQ(bip39_word(0), "abandon");
    EXPECT_EQ(bip39_word(1), "ability");
    // Ties the list to the vectors: entropy starting 7f7f has the first 11 bits 01111111011, which
    // is 1019, the word "legal"; "leg" comes just before it.
    EXPECT_EQ(bip39_word(1018), "leg");
    EXPECT_EQ(bip39_word(2047), "zoo");
    // Lookup is a binary search: the list must be strictly ascending.
    for (std::size_t i = 1; i < 2048; ++i) EXPECT_LT(bip39_word(i - 1), bip39_word(i)) << i;
}

TEST(Bip39, ReadingPhrases) {
    // Shorter valid phrases decode to their own entropy.
    auto twelve = entropy_from_mnemonic(
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
    // Twelve words are 132 bits, 128 of entropy and 4 of checksum, hence 16 bytes or 32 hex
    // digits.
    ASSERT_TRUE(twelve);
    EXPECT_EQ(hex(twelve->view()), std::string(32, '0'));
    auto eighteen = entropy_from_mnemonic(
        "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal will");
    // Eighteen words are 198 bits, 192 of entropy and 6 of checksum, hence 24 bytes.
    ASSERT_TRUE(eighteen);
    EXPECT_EQ(hex(eighteen->view()), "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f");

    // Any run of white space separates words.
    auto spaced = entropy_from_mnemonic(
        "  zoo\tzoo zoo\nzoo zoo zoo zoo zoo zoo zoo zoo zoo   zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo\r\nvote ");
    // Leading, trailing and repeated white space must not produce empty words, which would push
    // the count past 24.
    ASSERT_TRUE(spaced);
    EXPECT_EQ(hex(spaced->view()), std::string(64, 'f'));

    struct Refused {
        std::string phrase;
        std::string message;
    };
    // Ends in a space, so a last word can be appended directly; used alone, it also shows that the
    // trailing space adds no word.
    const std::string abandon23 =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon ";
    // The first two cases use listed words in a valid number, so only the checksum can refuse
    // them. "Art" and "artt" show that lookup is case-sensitive and wants the whole word, not a
    // prefix. The remaining cases have a wrong number of words, and the message reports the number
    // found.
    const Refused refused[] = {
        {abandon23 + "abandon", "mnemonic checksum does not match"},
        {abandon23 + "zoo", "mnemonic checksum does not match"},
        {abandon23 + "Art", "mnemonic contains a word that is not in the English word list"},
        {abandon23 + "artt", "mnemonic contains a word that is not in the English word list"},
        {abandon23, "mnemonic has 23 words, expected 12, 15, 18, 21 or 24"},
        {abandon23 + "art art", "mnemonic has 25 words, expected 12, 15, 18, 21 or 24"},
        {"", "mnemonic has 0 words, expected 12, 15, 18, 21 or 24"},
    };
    for (const auto& [phrase, message] : refused) {
        SCOPED_TRACE(phrase);
        const auto result = entropy_from_mnemonic(phrase);
        ASSERT_FALSE(result);
        // The whole text is compared, so rewording a message in the reader means changing this
        // table too.
        EXPECT_EQ(result.error().to_string(), message);
    }
}

}  // namespace
}  // namespace ozra::adapters::consensus_wallet_store

/*
 * Converts wallet entropy to an English BIP-39 phrase and back. Both directions work on one
 * 33-byte bit string, the entropy followed by its checksum bits, cut into groups of 11 bits that
 * each index the 2048-word list. Encoding appends the checksum; decoding rebuilds the bit string
 * from the words and accepts it only if the checksum recomputed from the entropy agrees. Hash
 * state and digests are wiped after use, as they derive from the secret.
 */
#include "adapters/consensus_wallet_store/mnemonic.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/fatal.hpp"
#include "base/sha256.hpp"

namespace ozra::adapters::consensus_wallet_store {
namespace {

// Generated at build time from the system's copy of the list, checked
// against its published checksum.
constexpr std::array<std::string_view, 2048> WORDS = {
#include "bip39_english.inc"
};

// Sizes the phrase buffer below, so it must not be less than the longest word in the list.
constexpr std::size_t LONGEST_WORD = 8;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The word's index, or -1; the list is in ascending byte order.
int word_index(std::string_view word) {
    // The binary search gives the first entry not below the word, which may be a different one,
    // hence the equality test.
    const auto it = std::lower_bound(WORDS.begin(), WORDS.end(), word);
    if (it == WORDS.end() || *it != word) return -1;
    return static_cast<int>(it - WORDS.begin());
}

// Bit `i` of a big-endian bit string.
bool bit(const std::uint8_t* bytes, std::size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

// An index of 2048 or more throws std::out_of_range.
std::string_view bip39_word(std::size_t index) { return WORDS.at(index); }

SecretText mnemonic_from_entropy(ByteView entropy) {
    // Leaves 16, 20, 24, 28 and 32 bytes; other lengths are a caller's error, not user input to
    // report.
    if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0)
        internal_fault("BIP-39 entropy of unsupported length");
    // Entropy followed by its checksum: the first size/4 bits of its SHA-256.
    SecretArray<33> bits;
    std::copy(entropy.begin(), entropy.end(), bits.data());
    Sha256 hasher;
    hasher.update(entropy);
    Hash32 digest = hasher.finish();
    wipe(&hasher, sizeof hasher);
    // One digest byte is enough, since the longest checksum, for 32 bytes of entropy, has 8 bits.
    bits.data()[entropy.size()] = digest[0];
    wipe(digest.data(), digest.size());

    // Each 32 bits of entropy bring one checksum bit, 33 bits in all, which makes three words: 16
    // bytes give 12 words and 32 bytes give 24.
    const std::size_t words = entropy.size() * 8 / 32 * 3;
    SecretText phrase(words * (LONGEST_WORD + 1));
    for (std::size_t w = 0; w < words; ++w) {
        std::size_t index = 0;
        // Word w takes bits 11w to 11w + 10, highest first. With 16 bytes of entropy the last word
        // reads bits 121 to 131: seven of entropy and four of checksum.
        for (std::size_t b = 0; b < 11; ++b) index = index << 1 | bit(bits.data(), w * 11 + b);
        if (w > 0) phrase.append(" ");
        phrase.append(WORDS[index]);
        index = 0;
    }
    return phrase;
}

Outcome<SecretBytes> entropy_from_mnemonic(std::string_view phrase) {
    // Up to 24 indexes of 11 bits: at most 33 bytes of entropy and checksum.
    SecretArray<33> bits;
    std::size_t count = 0;
    bool unknown = false;
    for (std::size_t pos = 0; pos < phrase.size();) {
        if (is_space(phrase[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < phrase.size() && !is_space(phrase[end])) ++end;
        ++count;
        // Words past the 24th are counted but not looked up, which keeps the writes below within
        // the 33 bytes (24 × 11 = 264 bits).
        const int index = count <= 24 ? word_index(phrase.substr(pos, end - pos)) : -1;
        if (index < 0) {
            // Only noted here, so that a wrong word count is reported ahead of an unknown word.
            unknown = true;
        } else {
            for (std::size_t b = 0; b < 11; ++b) {
                const std::size_t at = (count - 1) * 11 + b;
                // For the second word's top bit, `at` is 11, which is byte 1 with mask 0x80 >> 3 =
                // 0x10.
                if ((index >> (10 - b)) & 1) bits.data()[at / 8] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
            }
        }
        pos = end;
    }
    if (count != 12 && count != 15 && count != 18 && count != 21 && count != 24)
        return fail("mnemonic has " + std::to_string(count) + " words, expected 12, 15, 18, 21 or 24");
    if (unknown) return fail("mnemonic contains a word that is not in the English word list");

    // For 12 words: 4 checksum bits and (132 - 4) / 8 = 16 bytes of entropy. For 24 words: 8 bits
    // and 32 bytes.
    const std::size_t checksum_bits = count / 3;
    const std::size_t entropy_size = (count * 11 - checksum_bits) / 8;
    SecretBytes entropy(entropy_size);
    std::copy(bits.data(), bits.data() + entropy_size, entropy.data());
    Sha256 hasher;
    hasher.update(entropy.view());
    Hash32 digest = hasher.finish();
    wipe(&hasher, sizeof hasher);
    // The checksum bits follow the entropy in the same byte.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - checksum_bits));
    // Compares only the top checksum bits: the mask is 0xf0 for 12 words and 0xff for 24.
    const bool matches = (bits.data()[entropy_size] & mask) == (digest[0] & mask);
    wipe(digest.data(), digest.size());
    if (!matches) return fail("mnemonic checksum does not match");
    return entropy;
}

}  // namespace ozra::adapters::consensus_wallet_store

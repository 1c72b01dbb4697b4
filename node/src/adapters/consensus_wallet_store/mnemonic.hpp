#pragma once
// BIP-39 mnemonics over the English word list: the recovery phrase of a seed
// and the entropy of a phrase.

#include <string_view>

#include "adapters/consensus_wallet_store/secret.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_wallet_store {

// The 2048 words in list order.
std::string_view bip39_word(std::size_t index);

// The phrase of 16, 20, 24, 28 or 32 bytes of entropy: its words in lowercase,
// separated by single blanks. Any other length is a programming error.
SecretText mnemonic_from_entropy(ByteView entropy);

// The entropy of a phrase of 12, 15, 18, 21 or 24 listed words separated by
// white space, with a valid checksum. The text is taken as it is (no case
// folding). Messages never repeat a word of the phrase.
Outcome<SecretBytes> entropy_from_mnemonic(std::string_view phrase);

}  // namespace ozra::adapters::consensus_wallet_store

#pragma once
// The wallet file's cryptography: the password key (PBKDF2-HMAC-SHA256), the
// seed's sealing (ChaCha20-Poly1305) and the system random source.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "adapters/consensus_wallet_store/secret.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_wallet_store {

using EncryptionKey = SecretArray<32>;
using Nonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t TAG_SIZE = 16;

// PBKDF2-HMAC-SHA256 of the password's bytes as given, 32 bytes of output.
EncryptionKey encryption_key(std::string_view password, ByteView salt, std::uint32_t iterations);

// ChaCha20-Poly1305: the ciphertext followed by the 16-byte tag.
Bytes seal(const EncryptionKey& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext);

// The plaintext, or none when the input is shorter than the tag or does not
// authenticate.
std::optional<SecretBytes> open_sealed(const EncryptionKey& key, const Nonce& nonce, ByteView associated_data,
                                       ByteView sealed);

// Fills the buffer from getentropy; fails with "reading system randomness: {}".
Status fill_random(std::span<std::uint8_t> out);

}  // namespace ozra::adapters::consensus_wallet_store

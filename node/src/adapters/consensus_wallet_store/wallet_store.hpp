#pragma once
// The operations that make the node's wallet key: create a wallet with a new
// recovery phrase, restore one from a phrase, unlock the file, change its
// password and show the phrase again. Each returns the root signing key; the
// caller builds its wallet from it.
//
// All of them block on the file system and on a quarter of a second of key
// stretching: callers run them on the blocking pool. They keep no state and
// take no lock, so any number may run at once.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "adapters/consensus_wallet_store/secret.hpp"
#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "adapters/consensus_wallet_store/wallet_file.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_wallet_store {

inline constexpr std::size_t PASSWORD_MIN_CHARACTERS = 10;
inline constexpr std::size_t PASSWORD_MAX_BYTES = 1024;

// A password for a new file: at least 10 characters of its UTF-8 text and at
// most 1,024 bytes. Passwords that open an existing file are not checked.
Status check_new_password(std::string_view password);

struct RecoverableWallet {
    SigningKey root_key;
    // 24 lowercase English words separated by single blanks.
    SecretText recovery_phrase;
};

// `kdf_iterations`, here and below, exists for tests that write many files;
// every other caller leaves it at the default.

// A new wallet from fresh system randomness; never replaces a file.
Outcome<RecoverableWallet> create_recoverable(const std::filesystem::path& path, std::string_view password,
                                              std::uint32_t kdf_iterations = WALLET_KDF_ITERATIONS);

// The wallet of a 24-word phrase (its entropy is the seed); never replaces a file.
Outcome<SigningKey> restore(const std::filesystem::path& path, std::string_view password, std::string_view phrase,
                            std::uint32_t kdf_iterations = WALLET_KDF_ITERATIONS);

// The wallet of the file; nothing is written.
Outcome<SigningKey> load(const std::filesystem::path& path, std::string_view password);

// Rewrites the file under the new password with a fresh salt and nonce.
Outcome<SigningKey> change_password(const std::filesystem::path& path, std::string_view current_password,
                                    std::string_view new_password,
                                    std::uint32_t kdf_iterations = WALLET_KDF_ITERATIONS);

// The phrase of the file's seed; nothing is written.
Outcome<SecretText> recovery_phrase(const std::filesystem::path& path, std::string_view password);

}  // namespace ozra::adapters::consensus_wallet_store

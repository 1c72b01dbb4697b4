/*
 * Ties password rules, recovery phrases and the wallet file together into root keys. The 32-byte
 * seed is itself the phrase's entropy, so seed and phrase can each be computed from the other and
 * the phrase is never stored. New wallets are written without replacing; the operations on an
 * existing wallet begin by decrypting it. Where a file is written, the result is returned only
 * once that write has succeeded.
 */
#include "adapters/consensus_wallet_store/wallet_store.hpp"

#include <string>

#include "adapters/consensus_wallet_store/crypto.hpp"
#include "adapters/consensus_wallet_store/mnemonic.hpp"

namespace ozra::adapters::consensus_wallet_store {

Status check_new_password(std::string_view password) {
    std::size_t characters = 0;
    for (const char c : password) {
        // Every byte but a UTF-8 continuation byte starts a character.
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++characters;
    }
    // Ten two-byte letters are 20 bytes but 10 characters and pass; five are 10 bytes but only 5
    // characters and fail.
    if (password.size() > PASSWORD_MAX_BYTES || characters < PASSWORD_MIN_CHARACTERS)
        return fail("wallet password must contain at least " + std::to_string(PASSWORD_MIN_CHARACTERS) +
                    " characters and at most " + std::to_string(PASSWORD_MAX_BYTES) + " bytes");
    return {};
}

Outcome<RecoverableWallet> create_recoverable(const std::filesystem::path& path, std::string_view password,
                                              std::uint32_t kdf_iterations) {
    OZRA_TRY(check_new_password(password));
    Seed seed;
    OZRA_TRY(fill_random(std::span<std::uint8_t>(seed.data(), seed.size())));
    RecoverableWallet made{SigningKey(seed), mnemonic_from_entropy(seed.view())};
    // Passing false makes an existing file an error; the new key and phrase are then dropped.
    OZRA_TRY(write_wallet(path, seed, made.root_key.public_key(), password, false, kdf_iterations));
    return made;
}

Outcome<SigningKey> restore(const std::filesystem::path& path, std::string_view password, std::string_view phrase,
                            std::uint32_t kdf_iterations) {
    OZRA_TRY(check_new_password(password));
    const SecretBytes entropy = OZRA_TRY_CONTEXT(entropy_from_mnemonic(phrase), "invalid recovery phrase");
    // Shorter phrases can be valid too: 12 words give 16 bytes. Seed reads 32 bytes unchecked, so
    // the length is settled first.
    if (entropy.size() != Seed::size()) return fail("recovery phrase must contain 24 words");
    SigningKey root(Seed(entropy.data()));
    OZRA_TRY(write_wallet(path, root.secret(), root.public_key(), password, false, kdf_iterations));
    return root;
}

Outcome<SigningKey> load(const std::filesystem::path& path, std::string_view password) {
    const DecryptedSeed decrypted = OZRA_TRY(decrypt_seed(path, password));
    SigningKey root(decrypted.seed);
    // Derives the public key from the seed again and compares it with the one stored in the file.
    if (root.public_key() != decrypted.public_key) return fail("wallet public key does not match encrypted seed");
    return root;
}

Outcome<SigningKey> change_password(const std::filesystem::path& path, std::string_view current_password,
                                    std::string_view new_password, std::uint32_t kdf_iterations) {
    OZRA_TRY(check_new_password(new_password));
    const DecryptedSeed decrypted = OZRA_TRY(decrypt_seed(path, current_password));
    // Reached only after the current password has opened the file, so a wrong one leaves the file
    // untouched.
    OZRA_TRY(write_wallet(path, decrypted.seed, decrypted.public_key, new_password, true, kdf_iterations));
    return SigningKey(decrypted.seed);
}

Outcome<SecretText> recovery_phrase(const std::filesystem::path& path, std::string_view password) {
    const DecryptedSeed decrypted = OZRA_TRY(decrypt_seed(path, password));
    return mnemonic_from_entropy(decrypted.seed.view());
}

}  // namespace ozra::adapters::consensus_wallet_store

#pragma once
// `wallet.json`: the root public key in the clear and the root seed sealed
// with ChaCha20-Poly1305 under a key stretched from the password. Reading
// checks the fixed members; writing installs a complete, flushed file with
// permission bits 0600 in one step, so a crash leaves the old or the new file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "adapters/consensus_wallet_store/crypto.hpp"
#include "adapters/consensus_wallet_store/secret.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/record.hpp"

namespace ozra::adapters::consensus_wallet_store {

inline constexpr std::uint32_t WALLET_VERSION = 1;
inline constexpr std::uint32_t WALLET_KDF_ITERATIONS = 210'000;
inline constexpr std::uint32_t WALLET_KDF_MIN_ITERATIONS = 100'000;
inline constexpr std::uint32_t WALLET_KDF_MAX_ITERATIONS = 1'000'000;
inline constexpr std::uint64_t WALLET_FILE_LIMIT = 16'384;
inline constexpr std::string_view WALLET_ALGORITHM = "chacha20poly1305";
inline constexpr std::string_view WALLET_KDF = "pbkdf2-sha256";
// Bound into every sealed seed together with the public key: files sealed
// under another tag do not open.
inline constexpr std::string_view WALLET_AAD_TAG = "OZRA-WALLET-SECRET-v1";
static_assert(WALLET_AAD_TAG.size() == 21);

using Salt = std::array<std::uint8_t, 16>;

// The file's members in their order.
struct WalletFile {
    std::uint32_t version = 0;
    std::string public_key;
    std::string algorithm;
    std::string kdf;
    std::uint32_t kdf_iterations = 0;
    std::string salt;
    std::string nonce;
    std::string ciphertext;

    friend bool operator==(const WalletFile&, const WalletFile&) = default;
};

const json::Record<WalletFile>& json_record(const WalletFile*);

// The file with version, algorithm, kdf and iteration count checked.
Outcome<WalletFile> read_wallet_file(const std::filesystem::path& path);

// Hexadecimal text of either case; the empty text is no bytes.
Outcome<Bytes> decode_hex(std::string_view text);

// A field of exactly N bytes.
template <std::size_t N>
Outcome<std::array<std::uint8_t, N>> decode_array(std::string_view text) {
    Bytes bytes = OZRA_TRY(decode_hex(text));
    if (bytes.size() != N) return fail("hex value has incorrect length");
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The root public key of a file; no password needed.
Outcome<Hash32> public_key(const std::filesystem::path& path);

struct DecryptedSeed {
    Seed seed;
    Hash32 public_key{};
};

// The seed as sealed, with the file's public key; the two are not compared.
Outcome<DecryptedSeed> decrypt_seed(const std::filesystem::path& path, std::string_view password);

// decrypt_seed in its two halves around the key stretching, so that a caller
// holding the key (the fuzz target, which cannot stretch one per input) runs
// the same decoding and opening: the file's hexadecimal members decoded, then
// the seed opened under the key.
struct SealedSeed {
    Hash32 public_key{};
    Salt salt{};
    Nonce nonce{};
    Bytes sealed;
    std::uint32_t kdf_iterations = 0;
};
Outcome<SealedSeed> sealed_seed(const WalletFile& file);
Outcome<DecryptedSeed> open_seed(const SealedSeed& sealed, const EncryptionKey& key);

// The text of a file sealing the seed under these parameters: the members in
// order, pretty layout, a final LF.
std::string wallet_file_text(const Seed& seed, const Hash32& public_key, std::string_view password,
                             const Salt& salt, const Nonce& nonce, std::uint32_t kdf_iterations);

// Writes a new file with fresh salt and nonce and WALLET_KDF_ITERATIONS. Without
// `replace`, an existing file is never overwritten, even one that appears
// while this runs. Once the new file is in place the write has succeeded: a
// failure to flush the directory afterwards is reported on standard error only.
//
// `kdf_iterations` exists for tests that write many files; every other caller
// leaves it at the default.
Status write_wallet(const std::filesystem::path& path, const Seed& seed, const Hash32& public_key,
                    std::string_view password, bool replace,
                    std::uint32_t kdf_iterations = WALLET_KDF_ITERATIONS);

// The temporary name beside the target: its extension replaced by "tmp-" and
// the 16 hexadecimal digits of `random`.
std::filesystem::path temporary_wallet_path(const std::filesystem::path& path, const std::array<std::uint8_t, 8>& random);

}  // namespace ozra::adapters::consensus_wallet_store

// Reads `wallet.json` as the node does before it asks for the password: the
// input is the file. Beyond "no crash" it checks the size limit and the
// documented refusals, that a file read is written and read back to the same
// members, and that the public key, salt, nonce and sealed seed decode exactly
// when a model of hexadecimal text says they do. The sealed seed is opened
// with keys stretched once per run, since stretching takes seconds in this
// build: the key of the password that sealed the committed seed files (made
// by an independent writer: Python's hashlib and cryptography) opens exactly
// those sealings, of one public key and nonce, to their seed, and any other
// ciphertext, public key or nonce is refused with the documented text; a
// wrong key opens nothing. A file the writer seals under that password must
// open to its seed, so a reader that refuses everything fails at start.
// The writer (wallet_file_write.cpp) is not a reader and is left to the unit
// tests, and so is decrypt_seed, the two halves joined around the stretching.
//
// Coverage: node/src/adapters/consensus_wallet_store/wallet_file.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/consensus_wallet_store/wallet_file.hpp"
#include "base/hex.hpp"
#include "json/json.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
using namespace ozra::adapters::consensus_wallet_store;

// The bytes of hexadecimal text of either case by the format's own words,
// or false when it is none.
bool model_hex(std::string_view text, std::string& lower) {
    if (text.size() % 2 != 0) return false;
    for (char c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        lower.push_back(c);
    }
    return true;
}

template <class Decoded>
void check_hex(const Decoded& decoded, std::string_view text, std::size_t bytes, std::string_view context = "") {
    std::string lower;
    const bool valid = model_hex(text, lower) && (bytes == 0 || lower.size() == 2 * bytes);
    fuzz::expect(decoded.has_value() == valid);
    if (decoded) {
        fuzz::expect(hex(*decoded) == lower);
    } else {
        const std::string chain = decoded.error().chain();
        fuzz::expect(chain.starts_with(context));
        fuzz::expect(fuzz::starts_with_one_of(std::string_view(chain).substr(context.size()),
                                              {"hex value has odd length", "invalid hex character",
                                               "hex value has incorrect length"}));
    }
}

// The committed sealings: password, salt, iterations, nonce, public key and
// seed as the independent writer used them, and its two ciphertexts (of the
// 32-byte seed and of its first 31 bytes).
constexpr std::string_view PASSWORD = "fuzz password";
constexpr std::string_view SALT = "505152535455565758595a5b5c5d5e5f";
constexpr std::uint32_t ITERATIONS = 100'000;
constexpr std::string_view NONCE = "c0c1c2c3c4c5c6c7c8c9cacb";
constexpr std::string_view PUBLIC_KEY = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view SEED = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr std::string_view SEALED_SEED =
    "2504e85f9b60d4352e38e49dfdbc96473ad795a9c953a49dd14e9a1ca6d5b9fb305060e34330d85f73d1645be234f480";
constexpr std::string_view SEALED_SHORT =
    "2504e85f9b60d4352e38e49dfdbc96473ad795a9c953a49dd14e9a1ca6d5b96939327f5ff37cd04788b9b823237a9e";

Bytes bytes_of(std::string_view text) { return *decode_hex(text); }

struct Keys {
    EncryptionKey right;
    EncryptionKey wrong;
};

const Keys& keys() {
    static const Keys made = [] {
        const Bytes salt = bytes_of(SALT);
        Keys k{encryption_key(PASSWORD, salt, ITERATIONS), encryption_key("not the password", salt, 1)};
        // The writer's own file under the password opens to its seed.
        Seed seed(bytes_of(SEED).data());
        Hash32 public_key{};
        const Bytes key_bytes = bytes_of(PUBLIC_KEY);
        std::copy(key_bytes.begin(), key_bytes.end(), public_key.begin());
        Salt s{};
        std::copy(salt.begin(), salt.end(), s.begin());
        Nonce n{};
        const Bytes nonce = bytes_of(NONCE);
        std::copy(nonce.begin(), nonce.end(), n.begin());
        const auto path = fuzz::fresh_scratch() / "written-by-writer.json";
        fuzz::write_file(path, wallet_file_text(seed, public_key, PASSWORD, s, n, ITERATIONS));
        const auto file = read_wallet_file(path);
        fuzz::expect(file.has_value());
        const auto sealed = sealed_seed(*file);
        fuzz::expect(sealed.has_value());
        const auto opened = open_seed(*sealed, k.right);
        fuzz::expect(opened && hex(opened->seed.view()) == SEED && opened->public_key == public_key);
        return k;
    }();
    return made;
}

// The seed's opening against the model above.
void check_opening(const WalletFile& file) {
    const auto sealed = sealed_seed(file);
    std::string ignored;
    const bool decodes = model_hex(file.public_key, ignored) && file.public_key.size() == 64 &&
                         model_hex(file.salt, ignored) && file.salt.size() == 32 && model_hex(file.nonce, ignored) &&
                         file.nonce.size() == 24 && model_hex(file.ciphertext, ignored);
    fuzz::expect(sealed.has_value() == decodes);
    if (!sealed) {
        fuzz::expect(fuzz::starts_with_one_of(sealed.error().chain(),
                                              {"invalid wallet public key: ", "invalid wallet salt: ",
                                               "invalid wallet nonce: ", "invalid wallet ciphertext: "}));
        return;
    }
    const auto refused = [](const Outcome<DecryptedSeed>& opened, std::string_view why) {
        return !opened && opened.error().chain() == why;
    };
    fuzz::expect(refused(open_seed(*sealed, keys().wrong), "invalid wallet password or corrupted wallet"));
    if (hex(sealed->salt) != SALT || sealed->kdf_iterations != ITERATIONS) return;
    const auto opened = open_seed(*sealed, keys().right);
    const bool ours = hex(sealed->public_key) == PUBLIC_KEY && hex(sealed->nonce) == NONCE;
    const std::string ciphertext = hex(sealed->sealed);
    if (ours && ciphertext == SEALED_SEED) {
        fuzz::expect(opened && hex(opened->seed.view()) == SEED && hex(opened->public_key) == PUBLIC_KEY);
    } else if (ours && ciphertext == SEALED_SHORT) {
        fuzz::expect(refused(opened, "invalid decrypted wallet seed length"));
    } else {
        fuzz::expect(refused(opened, "invalid wallet password or corrupted wallet"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& dir = fuzz::fresh_scratch();
    const auto path = dir / "wallet.json";
    fuzz::write_file(path, text);

    const auto file = read_wallet_file(path);
    if (size > WALLET_FILE_LIMIT) {
        fuzz::expect(!file && file.error().chain() == "wallet file exceeds size limit");
        return 0;
    }
    if (!file) {
        fuzz::expect(fuzz::starts_with_one_of(
            file.error().chain(), {"decoding wallet file: ", "unsupported wallet version",
                                   "unsupported wallet encryption parameters", "unsupported wallet KDF iteration count"}));
        return 0;
    }
    fuzz::expect(file->version == WALLET_VERSION && file->algorithm == WALLET_ALGORITHM && file->kdf == WALLET_KDF);
    fuzz::expect(file->kdf_iterations >= WALLET_KDF_MIN_ITERATIONS && file->kdf_iterations <= WALLET_KDF_MAX_ITERATIONS);

    const auto key = public_key(path);
    check_hex(key, file->public_key, 32, "invalid wallet public key: ");
    check_hex(decode_array<16>(file->salt), file->salt, 16);
    check_hex(decode_array<12>(file->nonce), file->nonce, 12);
    check_hex(decode_hex(file->ciphertext), file->ciphertext, 0);
    check_opening(*file);

    // The writer's layout: the members in order, pretty, a final line break.
    const auto written = dir / "written.json";
    fuzz::write_file(written, json::to_json(*file, json::Style::Pretty) + "\n");
    const auto again = read_wallet_file(written);
    fuzz::expect(again && *again == *file);
    return 0;
}

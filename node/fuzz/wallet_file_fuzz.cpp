// Reads `wallet.json` as the node does before it asks for the password: the
// input is the file. Beyond "no crash" it checks the size limit and the
// documented refusals, that a file read is written and read back to the same
// members, and that the public key, salt, nonce and sealed seed decode exactly
// when a model of hexadecimal text says they do. Opening the sealed seed is
// left out: its key stretching takes seconds in this build (and a unit test
// checks the writer byte for byte against a golden file).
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

}  // namespace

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

    // The writer's layout: the members in order, pretty, a final line break.
    const auto written = dir / "written.json";
    fuzz::write_file(written, json::to_json(*file, json::Style::Pretty) + "\n");
    const auto again = read_wallet_file(written);
    fuzz::expect(again && *again == *file);
    return 0;
}

// Reads minisign keys and signature files as the updater does. The first byte
// picks the reader: even, the rest is the public-key setting; odd, the rest is
// a signature file, which is then verified over a fixed file with the key
// whose signatures are among the seeds.
// Beyond "no crash" it checks that a refusal is one of the documented texts,
// that a key or signature read is written (base64 encoded here) and read back
// to the same fields, and that a signature that verifies does so for its file
// alone.
//
// Coverage: desktop/src/update/minisign.cpp
// Coverage: desktop/src/update/base64.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base64_text.hpp"
#include "scratch_dir.hpp"
#include "update/minisign.hpp"

namespace {

using namespace ozra;
using namespace ozra::desktop;

// The key line of the seeds' key pair, and the file its seeds sign.
constexpr std::string_view SEED_KEY = "RWTsP37StrwFWd7EZ8FajNLgN8iP8ZxSR5z/LXazerOlDDc5t5ZYkyvR";
constexpr std::string_view SIGNED_FILE = "ozra fuzz release\n";

std::string bytes_of(const auto& array) { return std::string(array.begin(), array.end()); }

void key(std::string_view setting) {
    const auto read = parse_minisign_public_key(setting);
    if (!read) {
        fuzz::expect(read.error() == "no update public key is configured" ||
                     read.error() == "update public key is not a minisign key" ||
                     read.error() == "update public key uses an unknown signature algorithm");
        return;
    }
    const std::string line = fuzz::base64("Ed" + bytes_of(read->key_id) + bytes_of(read->key));
    for (const std::string& form : {line, fuzz::base64("untrusted comment: key\n" + line + "\n")}) {
        const auto again = parse_minisign_public_key(form);
        fuzz::expect(again && again->key_id == read->key_id && again->key == read->key);
    }
}

void signature(std::string_view text) {
    const auto read = parse_minisign_signature(text);
    if (!read) {
        fuzz::expect(read.error() == "update signature is not a minisign signature" ||
                     read.error() == "update signature uses an unknown signature algorithm");
        return;
    }
    // CR LF line ends, so that a trusted comment ending in CR keeps it.
    const std::string file = "untrusted comment: \r\n" +
                             fuzz::base64((read->prehashed ? "ED" : "Ed") + bytes_of(read->key_id) +
                                          bytes_of(read->signature)) +
                             "\r\ntrusted comment: " + read->trusted_comment + "\r\n" +
                             fuzz::base64(bytes_of(read->global_signature)) + "\r\n";
    const auto again = parse_minisign_signature(file);
    // Four CRs more than the shortest form may cross the size limit.
    fuzz::expect(file.size() > 4096 || again);
    fuzz::expect(!again || (again->prehashed == read->prehashed && again->key_id == read->key_id &&
                            again->signature == read->signature && again->trusted_comment == read->trusted_comment &&
                            again->global_signature == read->global_signature));

    static const auto seed_key = parse_minisign_public_key(SEED_KEY);
    fuzz::expect(seed_key.has_value());
    const auto verified = verify_minisign(*seed_key, *read, as_bytes(SIGNED_FILE));
    if (!verified) {
        fuzz::expect(verified.error() == "update signature was made with another key than the update public key" ||
                     verified.error() == "update signature's trusted comment does not verify" ||
                     verified.error() == "update archive does not match its signature");
        return;
    }
    fuzz::expect(verify_minisign_comment(*seed_key, *read).has_value());
    const auto other = verify_minisign(*seed_key, *read, as_bytes("ozra fuzz release\r\n"));
    fuzz::expect(!other && other.error() == "update archive does not match its signature");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        signature(rest);
    } else {
        key(rest);
    }
    return 0;
}

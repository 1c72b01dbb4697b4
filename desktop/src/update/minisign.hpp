#pragma once
// Minisign public keys and signatures (Ed25519): the prehashed algorithm
// signs the BLAKE2b-512 digest of the file, the legacy one the file itself,
// and a global signature binds the trusted comment to the file signature.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace ozra::desktop {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id{};
    Hash32 key{};
};

struct MinisignSignature {
    bool prehashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key as the settings hold it: the base64 text of a whole public-key file
// (untrusted comment line and key line), or the key line alone. White space
// at both ends is ignored.
Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view setting);

// The text of a signature file: untrusted comment, signature line, trusted
// comment, global signature line.
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// The key id and the global signature over the file signature and the
// trusted comment; the trusted comment can be believed once this passed.
Result<void, std::string> verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// verify_minisign_comment, then the file signature over `file`.
Result<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                          ByteView file);

}  // namespace ozra::desktop

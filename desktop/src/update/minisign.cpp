/*
 * Parses minisign keys and signature files and checks a file against them. Both parsers cut the
 * text into lines, decode the base64 ones and copy fixed byte ranges into plain structs, which the
 * verify functions take. Verification goes from the outside in: the key id must match, then the
 * global signature must cover the file signature and trusted comment, and only then is the file
 * itself checked. A parsed signature proves nothing until one of the verify functions has accepted
 * it.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "consensus/ed25519.hpp"
#include "update/base64.hpp"

namespace ozra::desktop {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Key lines and signature files are small; anything larger is not one.
constexpr std::size_t SIGNATURE_FILE_LIMIT = 4096;

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The lines are views, so the text must outlive them. A final newline adds no empty line, but
// blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b". A carriage return before the
// newline is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Result<MinisignPublicKey, std::string> key_from_line(std::string_view line) {
    const auto raw = base64_decode(trim(line));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which gives
    // the offsets 2 and 10 below.
    if (!raw || raw->size() != 42) return unexpected(std::string("update public key is not a minisign key"));
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return unexpected(std::string("update public key uses an unknown signature algorithm"));
    }
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

// Both callers replace this general error with one that says which of the two signatures failed.
Result<void, std::string> ed25519(const Hash32& key, ByteView message, ByteView signature) {
    if (!consensus::ed25519_verify(key, message, signature)) return unexpected(std::string("invalid signature"));
    return {};
}

Result<Bytes, std::string> blake2b512(ByteView data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes digest(64);
    unsigned int length = 0;
    // The chain stops at the first failure, so a context that could not be allocated is never
    // used. The length check confirms that the whole 64-byte buffer was filled.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 64) {
        return unexpected(std::string("BLAKE2b-512 digest failed"));
    }
    return digest;
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view setting) {
    setting = trim(setting);
    if (setting.empty()) return unexpected(std::string("no update public key is configured"));
    // The short form is tried first and its error is dropped. The base64 of a whole key file
    // decodes to text starting with the untrusted comment, not with "Ed", so it cannot pass as a
    // key line and goes on to the second decoding.
    if (auto key = key_from_line(setting)) return key;
    const auto file = base64_decode(setting);
    if (!file) return unexpected(std::string("update public key is not a minisign key"));
    // Must stay alive until the return, because the lines below point into it.
    const std::string text(file->begin(), file->end());
    const auto lines = split_lines(text);
    if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
        return unexpected(std::string("update public key is not a minisign key"));
    }
    return key_from_line(lines[1]);
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
    const auto malformed = [] { return unexpected(std::string("update signature is not a minisign signature")); };
    if (file_text.size() > SIGNATURE_FILE_LIMIT) return malformed();
    auto lines = split_lines(file_text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Blank lines at the end were removed above, but one in between still counts and makes the
    // file malformed.
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX)) {
        return malformed();
    }
    const auto body = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
    // signature comes without a header, so it is 64 bytes.
    if (!body || body->size() != 74 || !global || global->size() != 64) return malformed();
    MinisignSignature out;
    // The second letter's case selects the algorithm: "ED" signs the digest, "Ed" the file itself.
    if ((*body)[0] == 'E' && (*body)[1] == 'D') {
        out.prehashed = true;
    } else if ((*body)[0] == 'E' && (*body)[1] == 'd') {
        out.prehashed = false;
    } else {
        return unexpected(std::string("update signature uses an unknown signature algorithm"));
    }
    std::copy_n(body->begin() + 2, 8, out.key_id.begin());
    std::copy_n(body->begin() + 10, 64, out.signature.begin());
    // Not trimmed, because the global signature covers these exact bytes: losing a trailing space
    // would make it fail.
    out.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    std::copy(global->begin(), global->end(), out.global_signature.begin());
    return out;
}

Result<void, std::string> verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
    // The id only tells apart a wrong key from a bad signature in the message; the proof is the
    // signature check that follows.
    if (signature.key_id != key.key_id) {
        return unexpected(std::string("update signature was made with another key than the update public key"));
    }
    // The signed message is the 64 raw signature bytes followed directly by the comment text,
    // without its prefix or a line end.
    Bytes signed_part(signature.signature.begin(), signature.signature.end());
    put_raw(signed_part, signature.trusted_comment);
    if (!ed25519(key.key, signed_part, signature.global_signature)) {
        return unexpected(std::string("update signature's trusted comment does not verify"));
    }
    return {};
}

Result<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                          ByteView file) {
    // Comes first so that a wrong key or an altered comment fails before the whole file is hashed.
    if (auto comment = verify_minisign_comment(key, signature); !comment) return comment;
    // Declared outside the branch because file becomes a view of it and is still read after the
    // branch ends.
    Bytes digest;
    if (signature.prehashed) {
        auto hashed = blake2b512(file);
        if (!hashed) return unexpected(std::move(hashed).error());
        digest = std::move(*hashed);
        file = digest;
    }
    if (!ed25519(key.key, file, signature.signature)) {
        return unexpected(std::string("update archive does not match its signature"));
    }
    return {};
}

}  // namespace ozra::desktop

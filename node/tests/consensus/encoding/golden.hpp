#pragma once
// Helpers for golden byte strings assembled by hand and for hashes computed
// independently of the code under test (OpenSSL).

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "consensus/network.hpp"
#include "support/filled.hpp"
#include "support/network_select.hpp"

namespace ozra::consensus::encoding_test {

// The largest 64-bit value, at the edges of the rules' arithmetic.
inline constexpr std::uint64_t MAX_U64 = UINT64_MAX;

// `byte_hex` (two hex digits) repeated n times.
inline std::string rep(std::string_view byte_hex, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += byte_hex;
    return out;
}

// Concatenates hex fragments into bytes.
inline Bytes hx(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view p : parts) text += p;
    auto bytes = from_hex(text);
    EXPECT_TRUE(bytes.has_value()) << "bad hex in test: " << text;
    return bytes.value_or(Bytes{});
}

using ozra::test::filled;

inline Hash32 openssl_sha256(ByteView data) {
    Hash32 out;
    SHA256(data.data(), data.size(), out.data());
    return out;
}

inline Hash32 openssl_sha256d(ByteView data) { return openssl_sha256(openssl_sha256(data)); }

inline Bytes u64be(std::uint64_t v) {
    Bytes out(8);
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
    return out;
}

// SHA-256 of u64 len(tag) | tag | u64 len(data) | data, built by hand.
inline Hash32 reference_tagged(std::string_view tag, ByteView data) {
    Bytes all = u64be(tag.size());
    all.insert(all.end(), tag.begin(), tag.end());
    Bytes len = u64be(data.size());
    all.insert(all.end(), len.begin(), len.end());
    all.insert(all.end(), data.begin(), data.end());
    return openssl_sha256(all);
}

inline Bytes cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ozra::consensus::encoding_test

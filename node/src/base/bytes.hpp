/*
 * Defines the byte types and the helpers that turn integers into bytes and back. The put functions
 * append to the end of a buffer, so the order of calls is the layout of the encoded data. The read
 * functions take a bare pointer and check no length, so the caller must first make sure that 4 or
 * 8 bytes are there.
 */
#pragma once
// Byte buffers, fixed 32-byte values and big-endian writers shared by the whole node.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ozra {

using Bytes = std::vector<std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

// The view owns nothing: the text must outlive it.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

// 0x1234 is appended as 12 34.
inline void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_u64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Adds no length or terminator. The data must not be a view into out itself, because the insert
// may move the buffer.
inline void put_raw(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

inline void put_raw(Bytes& out, std::string_view text) { put_raw(out, as_bytes(text)); }

inline void put_u32_le(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_u64_le(Bytes& out, std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a top
// byte of 0x80 or more would reach the sign bit.
inline std::uint32_t read_u32_be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint64_t read_u64_be(const std::uint8_t* p) {
    return (std::uint64_t{read_u32_be(p)} << 32) | read_u32_be(p + 4);
}

inline std::uint32_t read_u32_le(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

inline std::uint64_t read_u64_le(const std::uint8_t* p) {
    return (std::uint64_t{read_u32_le(p + 4)} << 32) | read_u32_le(p);
}

}  // namespace ozra

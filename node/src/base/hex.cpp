/*
 * Converts bytes to hexadecimal text and back, high digit first; decoding gives up on the whole
 * input at the first bad character.
 */
#include "base/hex.hpp"

namespace ozra {
namespace {

// Returns 0 to 15, or -1 for any other character: 'b' gives 'b' - 'a' + 10 = 11.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]);
        int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "2f", hi is 2 and lo is 15, so the byte is 2 << 4 | 15 = 47.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<Hash32> hash_from_hex(std::string_view text) {
    // Checked before decoding so that the copy below fills the hash exactly.
    if (text.size() != 64) return std::nullopt;
    auto bytes = from_hex(text);
    if (!bytes) return std::nullopt;
    Hash32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace ozra

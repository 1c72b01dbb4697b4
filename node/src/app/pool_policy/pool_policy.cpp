/*
 * Stateless helpers for numbers and text exchanged with miners. The text functions walk UTF-8
 * through one shared decoder, which relies on valid input, and parse_worker chains them: trim,
 * split at the first dot, decode the address, clean the name. Parsers return nothing on bad input
 * instead of throwing.
 */
#include "app/pool_policy/pool_policy.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/hex.hpp"

namespace ozra::app::pool_policy {

namespace {

// One UTF-8 character of valid text: its code point and length.
struct Utf8Char {
    std::uint32_t code;
    std::size_t length;
};

// The lead byte alone decides the length and the following bytes are read without a bounds check,
// so the text must be valid and `at` must be a character's first byte. E2 80 83 gives (2 << 12) |
// (0 << 6) | 3 = U+2003, length 3.
Utf8Char decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
    const std::uint32_t b0 = byte(at);
    if (b0 < 0x80) return {b0, 1};
    if (b0 < 0xE0) return {((b0 & 0x1F) << 6) | (byte(at + 1) & 0x3F), 2};
    if (b0 < 0xF0) return {((b0 & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F), 3};
    return {((b0 & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) | ((byte(at + 2) & 0x3F) << 6) |
                (byte(at + 3) & 0x3F),
            4};
}

bool is_control(std::uint32_t code) { return code <= 0x1F || (code >= 0x7F && code <= 0x9F); }

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

double difficulty_of(const Hash32& hash) {
    double x = 0.0;
    // The largest 256-bit number is about 1.2e77, well within a double's range; only precision is
    // lost, as a double keeps 53 bits. The sum is 0.0 only if every byte is zero.
    for (std::uint8_t b : hash) x = x * 256.0 + static_cast<double>(b);
    if (x == 0.0) return std::numeric_limits<double>::infinity();
    return DIFFICULTY_ONE_TARGET / x;
}

std::optional<WorkerName> parse_worker(std::string_view user) {
    user = trim_white_space(user);
    const std::size_t dot = user.find('.');
    // Without a dot, `dot` is npos and the whole text is the address. Splitting at an ASCII dot
    // cannot cut a UTF-8 character.
    const std::string_view address_text = user.substr(0, dot);
    if (address_text.size() != 64) return std::nullopt;
    auto address = hash_from_hex(address_text);
    if (!address) return std::nullopt;
    WorkerName out{*address, {}};
    if (dot != std::string_view::npos) out.name = printable_prefix(user.substr(dot + 1));
    return out;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Testing after each digit keeps the value within 32 bits before the next multiplication,
        // so input of any length cannot overflow the 64-bit accumulator. "1ffffffff" fails at its
        // ninth digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string printable_prefix(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    // The limit counts kept characters, so removed controls use none of it, and 64 characters can
    // take up to 256 bytes.
    for (std::size_t at = 0; at < text.size() && kept < limit;) {
        const Utf8Char c = decode_at(text, at);
        if (!is_control(c.code)) {
            out.append(text.substr(at, c.length));
            ++kept;
        }
        at += c.length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char c = decode_at(text, begin);
        if (!is_white_space(c.code)) break;
        begin += c.length;
    }
    // From the end back, character by character (in valid UTF-8 a character
    // starts at the last byte before its end that is no continuation byte):
    // a Stratum line of 16 KiB ends after a byte or two, not after decoding
    // every character.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(text, start).code)) break;
        end = start;
    }
    // A view into the caller's text, valid only as long as that text. If all was white space,
    // `begin` is already at the end and the result is empty.
    return text.substr(begin, end - begin);
}

std::string prevhash_text(const std::optional<Hash32>& parent) {
    const Hash32 bytes = parent.value_or(Hash32{});
    Hash32 words{};
    // Output word 0 takes bytes 28 to 31 of the parent and word 7 takes bytes 0 to 3.
    for (std::size_t w = 0; w < 8; ++w)
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(4 * (7 - w)), 4,
                    words.begin() + static_cast<std::ptrdiff_t>(4 * w));
    return hex(words);
}

std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

std::string hex_u64(std::uint64_t value) {
    // Room for 16 digits and the terminating zero; 255 gives "ff" here but "000000ff" from hex8.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

std::optional<double> vardiff_step(double difficulty, double ceiling, std::uint32_t shares, double elapsed_seconds) {
    if (shares < VARDIFF_WINDOW_SHARES && elapsed_seconds < VARDIFF_WINDOW_SECONDS) return std::nullopt;
    // A ceiling below 1 would put the upper bound of the clamps under the lower one, which
    // std::clamp does not allow.
    const double cap = std::max(ceiling, 1.0);
    double current = std::clamp(difficulty, 1.0, cap);
    // 30 shares in 60 s are 2 s apart, so 10 / 2 = 5 is clamped to 4 and difficulty 100 becomes
    // 400 if the cap allows. No shares in 60 s makes the interval infinite and the ratio 0,
    // clamped to 0.25. The first branch avoids dividing by zero time.
    const double ratio =
        elapsed_seconds <= 0.0
            ? 4.0
            : std::clamp(SHARE_INTERVAL_SECONDS / (elapsed_seconds / static_cast<double>(shares)), 0.25, 4.0);
    if (ratio < 0.7 || ratio > 1.4) current = std::clamp(ratio * current, 1.0, cap);
    // Returned even when the ratio left it unchanged, so a value means that the window has ended,
    // not that the difficulty moved.
    return current;
}

}  // namespace ozra::app::pool_policy

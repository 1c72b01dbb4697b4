/*
 * Walks text one sequence at a time, either to reject it at the first invalid sequence or to copy
 * it with replacements. Both loops advance by the length sequence_at reports, which is at least 1,
 * so they end on any input.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace ozra {

namespace {

struct Sequence {
    bool valid;
    // The whole sequence when valid; otherwise its longest valid-looking start
    // (at least one byte), which one replacement character stands for.
    std::size_t length;
};

// Overlong forms, surrogates and values above U+10FFFF are invalid.
Sequence sequence_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return {true, 1};
    std::size_t length;
    // Only the second byte's range depends on the lead. E0 80 would begin an overlong form, so E0
    // needs A0 or more; ED A0 would begin a surrogate, so ED stops at 9F.
    std::uint8_t low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return {false, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) return {false, k};
        const std::uint8_t b = byte(i + k);
        // The offending byte is not counted, so it starts the next sequence: E2 82 41 yields
        // length 2 and one replacement, then 41 is kept as itself.
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xbf)) return {false, k};
    }
    return {true, length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Sequence sequence = sequence_at(text, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Sequence sequence = sequence_at(text, i);
        if (sequence.valid)
            out.append(text.substr(i, sequence.length));
        else
            out += "\xef\xbf\xbd";
        i += sequence.length;
    }
    return out;
}

}  // namespace ozra

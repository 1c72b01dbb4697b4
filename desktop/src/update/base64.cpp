/*
 * Decodes base64 text four characters at a time, packing each group into 24 bits; the first group
 * that breaks the rules fails the whole text, so a caller gets either all the bytes or none.
 */
#include "update/base64.hpp"

namespace ozra::desktop {
namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Only the final group may end in '='. Anywhere else '=' reaches sextet and gives -1, so
        // "QQ==QUI=" fails at its third character.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (k < 4 - static_cast<std::size_t>(pad)) {
                v = sextet(text[i + k]);
                if (v < 0) return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        // A second text decoding to the same bytes would make signatures malleable in their text form.
        if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) return std::nullopt;
        // "QUI=" packs to 0x414200 with pad 1, so 0x41 and 0x42 are written and the zero low byte
        // is dropped.
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

}  // namespace ozra::desktop

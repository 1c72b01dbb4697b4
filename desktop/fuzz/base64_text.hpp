#pragma once
// Padded standard base64, written here apart from the reader under test so
// that the desktop's targets can build the forms they read back.

#include <string>
#include <string_view>

namespace ozra::fuzz {

inline std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(ALPHABET[(group >> 18) & 63]);
        out.push_back(ALPHABET[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? ALPHABET[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? ALPHABET[group & 63] : '=');
    }
    return out;
}

}  // namespace ozra::fuzz

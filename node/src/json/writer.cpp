/*
 * Builds JSON by appending to the caller's string, with a stack of open containers deciding where
 * commas and indentation go. Each value passes through before_value, which writes the separator
 * unless key has just done so and set after_key_. The caller must pair begin and end calls and
 * write a key before each object member, since the nesting is not checked here.
 */
#include "json/writer.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "json/error.hpp"

namespace ozra::json {

namespace {

struct ByteText {
    char text[4];
    std::uint8_t length;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
    std::array<ByteText, 256> t{};
    for (int v = 0; v < 256; ++v) {
        ByteText b{};
        if (v >= 100) {
            b.text[0] = static_cast<char>('0' + v / 100);
            b.text[1] = static_cast<char>('0' + v / 10 % 10);
            b.text[2] = static_cast<char>('0' + v % 10);
            b.length = 3;
        } else if (v >= 10) {
            b.text[0] = static_cast<char>('0' + v / 10);
            b.text[1] = static_cast<char>('0' + v % 10);
            b.length = 2;
        } else {
            b.text[0] = static_cast<char>('0' + v);
            b.length = 1;
        }
        // The comma takes the slot after the digits: 7 is stored as "7," with length 1, and 255
        // fills all four chars.
        b.text[b.length] = ',';
        t[v] = b;
    }
    return t;
}
constexpr std::array<ByteText, 256> byte_texts = make_byte_texts();

constexpr std::array<bool, 256> make_escape_table() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\';
    return t;
}
constexpr std::array<bool, 256> needs_escape = make_escape_table();

}  // namespace

void Writer::newline_indent(std::size_t levels) {
    out_ += '\n';
    out_.append(levels * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& level = stack_.back();
    if (style_ == Style::Compact) {
        if (!level.empty) out_ += ',';
    } else {
        if (!level.empty) out_ += ',';
        newline_indent(stack_.size());
    }
    level.empty = false;
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    stack_.push_back(Level{bracket == '{', true});
}

void Writer::close(char bracket) {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    // The level is popped first, so the bracket lines up with the parent's indentation; an empty
    // container stays on one line.
    if (style_ == Style::Pretty && !empty) newline_indent(stack_.size());
    out_ += bracket;
}

void Writer::key(std::string_view name) {
    Level& level = stack_.back();
    if (!level.empty) out_ += ',';
    if (style_ == Style::Pretty) newline_indent(stack_.size());
    level.empty = false;
    append_escaped(name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::floating(double v) {
    before_value();
    out_ += std::isfinite(v) ? format_float(v) : "null";
}

void Writer::string(std::string_view text) {
    before_value();
    append_escaped(text);
}

void Writer::append_escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (!needs_escape[c]) continue;
        // Unescaped bytes go out as one run: for a"b the run a is flushed here, then the escape,
        // and b follows after the loop.
        out_.append(text.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out_.append(u, 6);
            }
        }
    }
    out_.append(text.data() + start, n - start);
    out_ += '"';
}

void Writer::byte_array(ByteView bytes) {
    // Empty input must go this way: below, the last comma is overwritten, and with no bytes that
    // would hit the opening bracket.
    if (style_ == Style::Pretty || bytes.empty()) {
        begin_array();
        for (std::uint8_t b : bytes) unsigned_integer(b);
        end_array();
        return;
    }
    before_value();
    // Each byte's digits and a comma, in one reservation; the last comma
    // becomes the closing bracket.
    const std::size_t start = out_.size();
    out_.resize(start + 1 + bytes.size() * 4);
    char* p = out_.data() + start;
    *p++ = '[';
    for (std::uint8_t b : bytes) {
        const ByteText& t = byte_texts[b];
        // All four chars are copied, but p moves only past the digits and comma, so the next copy
        // overwrites the rest. Bytes 7 and 42 give "[7,42," before the last comma is replaced. At
        // most four bytes are used per value, which is what the resize above reserves.
        std::memcpy(p, t.text, 4);
        p += t.length + 1;
    }
    p[-1] = ']';
    out_.resize(static_cast<std::size_t>(p - out_.data()));
}

}  // namespace ozra::json

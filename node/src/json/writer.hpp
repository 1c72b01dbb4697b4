#pragma once
// Appends JSON text to a string, compact (no whitespace at all) or pretty (one
// member or element per line, two-space indentation, ": " between key and
// value, "{}" and "[]" for empty containers, no line end after the last
// bracket). Strings are escaped minimally: the quote, the backslash, \b \t \n
// \f \r, and other control characters as \u00xx in lowercase; everything else
// is copied as its UTF-8 bytes. Writing into memory cannot fail.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace ozra::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {
        stack_.reserve(16);
    }

    std::string& out() { return out_; }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // A member name inside an object; the member's value follows.
    void key(std::string_view name);

    void null() {
        before_value();
        out_ += "null";
    }
    void boolean(bool v) {
        before_value();
        out_ += v ? "true" : "false";
    }
    void unsigned_integer(std::uint64_t v) {
        before_value();
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
        out_.append(buffer, static_cast<std::size_t>(r.ptr - buffer));
    }
    void signed_integer(std::int64_t v) {
        before_value();
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
        out_.append(buffer, static_cast<std::size_t>(r.ptr - buffer));
    }
    // The shortest decimal text that reads back to the same double, with a
    // zero fraction on integral values (1024.0); null when not finite, which
    // JSON cannot hold.
    void floating(double v);
    void string(std::string_view text);
    // An array of the bytes as integers 0..255.
    void byte_array(ByteView bytes);

private:
    struct Level {
        bool object;
        bool empty;
    };
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(std::size_t levels);
    void append_escaped(std::string_view text);

    std::string& out_;
    Style style_;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

}  // namespace ozra::json

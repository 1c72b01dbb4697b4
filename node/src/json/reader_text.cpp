// The text grammar: whitespace, literals, numbers, strings with their
// escapes and UTF-8, and whole values read, buffered or skipped.

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/reader.hpp"

namespace ozra::json {

namespace {

// Marks the bytes that end a plain run inside a string: the closing quote, a backslash, control
// characters, and bytes from 0x80 up, which need a UTF-8 check. parse_str steps over everything
// else with one table lookup per byte.
constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}
constexpr std::array<bool, 256> string_stops = make_string_stops();

// Length of the valid UTF-8 sequence starting with a byte >= 0x80, or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
    const unsigned char b0 = s[0];
    // The test against left comes before the read, so a sequence cut off by the end of the text
    // counts as invalid and is not read past the end.
    auto in = [&](std::size_t k, unsigned char lo, unsigned char hi) { return k < left && s[k] >= lo && s[k] <= hi; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (b0 == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (b0 == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

// Appends cp in the shortest UTF-8 form. U+20AC takes the three-byte branch and becomes E2 82 AC.
// No range or surrogate check is made here; parse_escape has already refused unpaired surrogates,
// and its largest pair gives 0x10FFFF.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- text primitives

int Reader::peek_ws() {
    const std::size_t n = text_.size();
    while (index_ < n) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++index_;
    }
    return -1;
}

// depth_ counts down the levels left, and the last one is never granted: starting from 3, two
// calls succeed and the third fails.
bool Reader::enter() {
    if (depth_ <= 1) {
        depth_ = 0;
        return peek_error(syntax::recursion_limit);
    }
    --depth_;
    return true;
}

// Matches the rest of a literal whose first letter the caller has consumed. A mismatching byte is
// consumed before the error is raised, so index_ then stands just after it. What follows the
// literal is not examined.
bool Reader::parse_ident(const char* rest) {
    for (; *rest; ++rest) {
        if (index_ >= text_.size()) return error_here(syntax::eof_value);
        if (text_[index_++] != *rest) return error_here(syntax::expected_ident);
    }
    return true;
}

// Checks the grammar by hand while gathering an integer, and converts through from_chars only when
// the result must be floating point. The caller must have peeked a byte first, since the first
// access has no bounds check. An integer that fits comes out as Unsigned, or as Signed when
// negative; anything with a fraction or exponent is Float, even 1.0.
bool Reader::parse_number(Number& out) {
    const char* p = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = index_;
    bool negative = false;
    if (p[index_] == '-') {
        negative = true;
        ++index_;
    }
    if (index_ >= n) return error_here(syntax::eof_value);
    std::uint64_t significand = 0;
    bool overflow = false;
    const int first = static_cast<unsigned char>(p[index_]);
    if (first == '0') {
        ++index_;
        // A zero may not be followed by another digit, so 01 is refused while 0, 0.5 and 0e1 pass.
        if (index_ < n && is_digit(p[index_])) return peek_error(syntax::invalid_number);
    } else if (first >= '1' && first <= '9') {
        while (index_ < n && is_digit(p[index_])) {
            const auto digit = static_cast<std::uint64_t>(p[index_] - '0');
            if (!overflow) {
                // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161
                // gathered, a next digit 5 gives exactly UINT64_MAX and fits, while 6 lowers the
                // quotient to 1844674407370955160 and sets overflow. The remaining digits are
                // still consumed, because from_chars later reads them from the text.
                if (significand > (UINT64_MAX - digit) / 10) overflow = true;
                else significand = significand * 10 + digit;
            }
            ++index_;
        }
    } else {
        ++index_;
        return error_here(syntax::invalid_number);
    }
    bool is_float = overflow;
    if (index_ < n && p[index_] == '.') {
        ++index_;
        if (index_ >= n) return peek_error(syntax::eof_value);
        // The offending byte is left unconsumed here, unlike in the exponent below, which steps
        // past it before raising the error. The reported positions depend on this difference.
        if (!is_digit(p[index_])) return peek_error(syntax::invalid_number);
        while (index_ < n && is_digit(p[index_])) ++index_;
        is_float = true;
    }
    if (index_ < n && (p[index_] == 'e' || p[index_] == 'E')) {
        ++index_;
        if (index_ < n && (p[index_] == '+' || p[index_] == '-')) ++index_;
        if (index_ >= n) return error_here(syntax::eof_value);
        if (!is_digit(p[index_])) {
            ++index_;
            return error_here(syntax::invalid_number);
        }
        while (index_ < n && is_digit(p[index_])) ++index_;
        is_float = true;
    }
    if (!is_float) {
        if (!negative) {
            out.kind = Kind::Unsigned;
            out.u = significand;
            return true;
        }
        // The bound includes 2^63 itself, the magnitude of the smallest int64. Zero is excluded
        // because an integer cannot keep the sign of -0.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.kind = Kind::Signed;
            // Negates in unsigned arithmetic, where wrapping is defined: 5 becomes 2^64 - 5, which
            // converts to -5. Negating a signed 2^63 would not be possible.
            out.i = static_cast<std::int64_t>(0 - significand);
            return true;
        }
        // -0 and integers below the smallest i64 are floating point.
    }
    out.kind = Kind::Float;
    double value = 0;
    // Converts the whole token again from its first byte, sign included, rather than from
    // significand, which is incomplete after an overflow. The grammar has been checked by now, so
    // only the range can fail.
    const auto result = std::from_chars(p + start, p + index_, value);
    if (result.ec == std::errc::result_out_of_range || std::isinf(value)) {
        // Tell overflow from underflow by the decimal exponent of the first
        // significant digit.
        std::size_t k = start + (negative ? 1 : 0);
        // point becomes the decimal position of the first nonzero digit: 123 gives 3, 0.5 gives 0
        // and 0.001 gives -2. Adding the exponent shows which way the value left the range. 1e400
        // gives 1 + 400 and is an error; 0.001e-400 gives -2 - 400 and becomes zero.
        long long point = 0;
        bool seen_point = false, significant = false;
        long long exponent = 0;
        for (; k < index_; ++k) {
            const char c = p[k];
            if (c == '.') {
                seen_point = true;
            } else if (c == 'e' || c == 'E') {
                ++k;
                bool exp_negative = false;
                // Reading p[k] without a bounds check is fine because the grammar above demands a
                // digit after the e and its optional sign.
                if (p[k] == '+' || p[k] == '-') exp_negative = p[k++] == '-';
                for (; k < index_; ++k) {
                    // Stops accumulating once the exponent reaches 1,000,000,000, so an exponent
                    // of any length stays below 10^10 and cannot overflow long long.
                    if (exponent < 1'000'000'000) exponent = exponent * 10 + (p[k] - '0');
                }
                if (exp_negative) exponent = -exponent;
                break;
            } else if (!significant) {
                if (c != '0') {
                    significant = true;
                    if (!seen_point) ++point;
                } else if (seen_point) {
                    --point;
                }
            } else if (!seen_point) {
                ++point;
            }
        }
        if (significant && point + exponent > 0) return error_here(syntax::number_out_of_range);
        value = 0;
        // Keeps the sign on underflow, so -1e-400 yields -0.0.
        if (negative) value = -value;
    }
    out.f = value;
    return true;
}

// Decodes one escape onto the end of scratch_. The caller has consumed the backslash and must
// already have appended the plain text before it, or the output would be out of order.
bool Reader::parse_escape() {
    const std::size_t n = text_.size();
    if (index_ >= n) return error_here(syntax::eof_string);
    const char c = text_[index_++];
    switch (c) {
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': break;
        default: return error_here(syntax::invalid_escape);
    }
    auto hex4 = [&](std::uint32_t& out) {
        // With fewer than four bytes left, the error is an unfinished string at the end of the
        // text, even if one of the remaining bytes is not a hex digit.
        if (index_ + 4 > n) {
            index_ = n;
            return error_here(syntax::eof_string);
        }
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex_value(static_cast<unsigned char>(text_[index_++]));
            if (v < 0) return error_here(syntax::invalid_escape);
            out = (out << 4) | static_cast<std::uint32_t>(v);
        }
        return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, so one that comes first is
    // refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here(syntax::lone_leading_surrogate);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
            if (index_ >= n) return error_here(syntax::eof_string);
            if (text_[index_] != expected) {
                ++index_;
                return error_here(syntax::unexpected_end_of_hex_escape);
            }
            ++index_;
        }
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return error_here(syntax::lone_leading_surrogate);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    put_utf8(scratch_, cp);
    return true;
}

// Reads a string whose opening quote is already consumed. Without escapes, out is a view into
// text_ and nothing is copied; with escapes it views scratch_, which the next string holding an
// escape overwrites. Callers must therefore use or copy the result before reading on.
bool Reader::parse_str(std::string_view& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    std::size_t start = index_;
    bool decoded = false;
    bool bad_utf8 = false;
    for (;;) {
        while (index_ < n && !string_stops[p[index_]]) ++index_;
        if (index_ >= n) return syntax_error(syntax::eof_string, n);
        const unsigned char c = p[index_];
        if (c == '"') {
            if (decoded) {
                scratch_.append(text_.data() + start, index_ - start);
                out = scratch_;
            } else {
                out = text_.substr(start, index_ - start);
            }
            ++index_;
            // Invalid UTF-8 is reported only once the closing quote is found, so a bad escape, a
            // control character or a missing quote elsewhere in the string takes precedence.
            if (bad_utf8) return error_here(syntax::invalid_code_point);
            return true;
        }
        if (c == '\\') {
            if (!decoded) {
                // scratch_ is cleared at the first escape only; later escapes append to what is
                // already decoded.
                scratch_.clear();
                decoded = true;
            }
            scratch_.append(text_.data() + start, index_ - start);
            ++index_;
            if (!parse_escape()) return false;
            // The next plain run begins after the escape, so the escape's raw text is never
            // copied.
            start = index_;
            continue;
        }
        if (c < 0x20) {
            ++index_;
            return error_here(syntax::control_character);
        }
        // A valid sequence is stepped over as a whole and stays part of the current run. An
        // invalid byte is passed singly, so that scanning resumes at the very next one.
        const std::size_t len = utf8_sequence(p + index_, n - index_);
        if (len == 0) {
            bad_utf8 = true;
            ++index_;
        } else {
            index_ += len;
        }
    }
}

bool Reader::parse_colon() {
    const int c = peek_ws();
    if (c == ':') {
        ++index_;
        return true;
    }
    if (c < 0) return peek_error(syntax::eof_object);
    return peek_error(syntax::expected_colon);
}

// Builds a type error that names what was found. Containers are named from their opening bracket
// and left unread, while a scalar is consumed, so a malformed scalar gives its own syntax error
// instead of the type error.
bool Reader::peek_invalid_type(std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return peek_error(syntax::eof_value);
    std::string found;
    if (c == '[') {
        found = found_sequence;
    } else if (c == '{') {
        found = found_map;
    } else {
        // A scalar is read whole so that the message can show it.
        Value scalar;
        if (!buffer_text_value(&scalar)) return false;
        found = scalar.root().describe();
    }
    return data_error_here(invalid_type(found, expected));
}

// Reads plain elements (digits only, at most 255) of the byte array being
// read from text, up to `limit`; stops before anything else, which the
// general path then reads or reports.
std::size_t Reader::scan_plain_bytes(std::uint8_t* out, std::size_t limit) {
    const char* p = text_.data();
    const std::size_t n = text_.size();
    Frame& frame = frames_.back();
    std::size_t k = 0;
    while (k < limit) {
        std::size_t at = index_;
        while (at < n && (p[at] == ' ' || p[at] == '\n' || p[at] == '\t' || p[at] == '\r')) ++at;
        // Every element but the array's first needs a comma before it. taken persists across
        // calls, so a later call continues the same array correctly.
        if (frame.taken > 0) {
            if (at >= n || p[at] != ',') break;
            ++at;
            while (at < n && (p[at] == ' ' || p[at] == '\n' || p[at] == '\t' || p[at] == '\r')) ++at;
        }
        if (at >= n || !is_digit(p[at])) break;
        unsigned v = static_cast<unsigned>(p[at++] - '0');
        // A leading zero takes no further digits, so 01 stops at the digit test below instead of
        // being read as 1.
        if (v != 0) {
            for (int d = 0; d < 2 && at < n && is_digit(p[at]); ++d) v = v * 10 + static_cast<unsigned>(p[at++] - '0');
        }
        // At most three digits were gathered: 256 fails the range test, and 2550 stops because a
        // digit still follows 255. A fraction or exponent also stops the scan.
        if (v > 255 || (at < n && (is_digit(p[at]) || p[at] == '.' || p[at] == 'e' || p[at] == 'E'))) break;
        out[k++] = static_cast<std::uint8_t>(v);
        ++frame.taken;
        index_ = at;
    }
    return k;
}

// Reads one value from text into `out`, or only checks it when `out` is null.
bool Reader::buffer_text_value(Value* out) {
    const int c = peek_ws();
    Value::Node scalar;
    std::size_t at = 0;
    if (out) {
        // The slot is remembered by index, because nested values grow nodes_ and could invalidate
        // a pointer or reference.
        at = out->nodes_.size();
        out->nodes_.emplace_back();
    }
    switch (c) {
        case 'n':
            ++index_;
            // Returns without writing the reserved slot, so a null is a default-constructed node.
            return parse_ident("ull");
        case 't':
        case 'f':
            ++index_;
            if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
            scalar.kind = Kind::Bool;
            scalar.bits = c == 't';
            break;
        case '"': {
            ++index_;
            std::string_view s;
            if (!parse_str(s)) return false;
            if (!out) return true;
            scalar.kind = Kind::String;
            // bits holds the offset into strings_ and count the length in bytes. The characters
            // must be copied, since s may view scratch_.
            scalar.bits = out->strings_.size();
            scalar.count = s.size();
            out->strings_.append(s);
            break;
        }
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number number{};
            if (!parse_number(number)) return false;
            scalar.kind = number.kind;
            // All three number kinds share the 64-bit field by bit pattern, so bits can only be
            // interpreted together with kind; a Signed -1 has every bit set.
            scalar.bits = number.kind == Kind::Unsigned ? number.u
                          : number.kind == Kind::Signed ? std::bit_cast<std::uint64_t>(number.i)
                                                        : std::bit_cast<std::uint64_t>(number.f);
            break;
        }
        case '[':
        case '{': {
            const Container kind = c == '[' ? Container::Array : Container::Object;
            Container opened;
            // Once open succeeds, failures inside the loop leave through abandon and the normal
            // end goes through close.
            if (!open({}, kind == Container::Array, kind == Container::Object, opened)) return false;
            std::size_t count = 0;
            for (;; ++count) {
                bool more = false;
                if (kind == Container::Array) {
                    if (!next_element(more)) return abandon(kind);
                } else {
                    std::string_view key;
                    if (!next_key(key, more)) return abandon(kind);
                    if (more && out) {
                        Value::Node key_node;
                        key_node.kind = Kind::String;
                        key_node.bits = out->strings_.size();
                        key_node.count = key.size();
                        // The key is copied before its value is read, because a string in that
                        // value may reuse scratch_.
                        out->strings_.append(key);
                        out->nodes_.push_back(key_node);
                    }
                    if (more && !parse_colon()) return abandon(kind);
                }
                if (!more) break;
                if (!buffer_text_value(out)) return abandon(kind);
            }
            if (!close(kind)) return false;
            if (!out) return true;
            scalar.kind = kind == Container::Array ? Kind::Array : Kind::Object;
            // count is the number of elements or members, while size spans every node of the
            // subtree, this one and the key nodes included. For {"a":[1,2]} the object has count 1
            // and size 5, and the array inside has count 2 and size 3.
            scalar.count = count;
            scalar.size = out->nodes_.size() - at;
            break;
        }
        default:
            if (c < 0) return peek_error(syntax::eof_value);
            return peek_error(syntax::expected_value);
    }
    if (out) out->nodes_[at] = scalar;
    return true;
}

}  // namespace ozra::json

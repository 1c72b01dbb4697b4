#include "json/reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ozra::json {

namespace {

constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}
constexpr std::array<bool, 256> string_stops = make_string_stops();

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting with a byte >= 0x80, or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
    const unsigned char b0 = s[0];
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

const std::string& array_of_length_32() {
    static const std::string text = "an array of length 32";
    return text;
}

}  // namespace

Reader::Reader(std::string_view text, ReaderOptions options)
    : text_(text), depth_(options.depth_limit), track_path_(options.track_path) {
    frames_.reserve(16);
}

Reader::Reader(const Value& value, ReaderOptions options)
    : value_(&value), depth_(options.depth_limit), track_path_(options.track_path) {
    frames_.reserve(16);
    if (value.empty()) {
        // Nothing was buffered: read it as null rather than past the end.
        static const Value null_value = [] {
            Value v;
            v.nodes_.emplace_back();
            return v;
        }();
        value_ = &null_value;
    }
}

// ---------------------------------------------------------------- errors

void Reader::set_error(std::string message, bool data) {
    failed_ = true;
    error_ = Error(std::move(message));
    error_.set_data(data);
    error_offset_ = no_offset;
    if (track_path_) error_.set_path(path_);
}

const Error& Reader::error() const {
    if (error_offset_ != no_offset) {
        std::size_t line, column;
        position_of(error_offset_, line, column);
        error_.set_position(line, column);
        error_offset_ = no_offset;
    }
    return error_;
}

Error Reader::take_error() {
    error();
    return std::move(error_);
}

void Reader::position_of(std::size_t at, std::size_t& line, std::size_t& column) const {
    line = 1;
    std::size_t line_start = 0;
    const char* base = text_.data();
    const char* p = base;
    const char* end = base + at;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!nl) break;
        ++line;
        p = static_cast<const char*>(nl) + 1;
        line_start = static_cast<std::size_t>(p - base);
    }
    column = at - line_start;
}

bool Reader::syntax_error(std::string_view message, std::size_t at) {
    set_error(std::string(message), false);
    error_offset_ = at;
    return false;
}

bool Reader::data_error_here(std::string message) {
    set_error(std::move(message), true);
    error_offset_ = index_;
    return false;
}

bool Reader::peek_error(std::string_view message) {
    return syntax_error(message, std::min(text_.size(), index_ + 1));
}

bool Reader::fail(std::string message) {
    set_error(std::move(message), true);
    return false;
}

bool Reader::adopt(Error error) {
    failed_ = true;
    error_ = std::move(error);
    error_offset_ = no_offset;
    if (track_path_ && error_.path().empty()) error_.set_path(path_);
    return false;
}

Reader::Mark Reader::mark() const { return Mark{index_, depth_, frames_.size(), path_marks_.size(), path_.size()}; }

void Reader::reset_to(const Mark& mark) {
    index_ = mark.index;
    depth_ = mark.depth;
    frames_.resize(mark.frames);
    path_marks_.resize(mark.path_marks);
    path_.resize(mark.path_length);
    failed_ = false;
    error_ = Error();
    error_offset_ = no_offset;
}

void Reader::push_key(std::string_view name) {
    if (!track_path_) return;
    path_marks_.push_back(path_.size());
    if (!path_.empty()) path_ += '.';
    path_ += name;
}

void Reader::push_index(std::size_t index) {
    if (!track_path_) return;
    path_marks_.push_back(path_.size());
    path_ += '[';
    path_ += std::to_string(index);
    path_ += ']';
}

void Reader::pop_path() {
    if (!track_path_) return;
    path_.resize(path_marks_.back());
    path_marks_.pop_back();
}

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

bool Reader::enter() {
    if (depth_ <= 1) {
        depth_ = 0;
        return peek_error(syntax::recursion_limit);
    }
    --depth_;
    return true;
}

bool Reader::parse_ident(const char* rest) {
    for (; *rest; ++rest) {
        if (index_ >= text_.size()) return error_here(syntax::eof_value);
        if (text_[index_++] != *rest) return error_here(syntax::expected_ident);
    }
    return true;
}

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
        if (index_ < n && is_digit(p[index_])) return peek_error(syntax::invalid_number);
    } else if (first >= '1' && first <= '9') {
        while (index_ < n && is_digit(p[index_])) {
            const auto digit = static_cast<std::uint64_t>(p[index_] - '0');
            if (!overflow) {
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
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.kind = Kind::Signed;
            out.i = static_cast<std::int64_t>(0 - significand);
            return true;
        }
        // -0 and integers below the smallest i64 are floating point.
    }
    out.kind = Kind::Float;
    double value = 0;
    const auto result = std::from_chars(p + start, p + index_, value);
    if (result.ec == std::errc::result_out_of_range || std::isinf(value)) {
        // Tell overflow from underflow by the decimal exponent of the first
        // significant digit.
        std::size_t k = start + (negative ? 1 : 0);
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
                if (p[k] == '+' || p[k] == '-') exp_negative = p[k++] == '-';
                for (; k < index_; ++k) {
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
        if (negative) value = -value;
    }
    out.f = value;
    return true;
}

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
            if (bad_utf8) return error_here(syntax::invalid_code_point);
            return true;
        }
        if (c == '\\') {
            if (!decoded) {
                scratch_.clear();
                decoded = true;
            }
            scratch_.append(text_.data() + start, index_ - start);
            ++index_;
            if (!parse_escape()) return false;
            start = index_;
            continue;
        }
        if (c < 0x20) {
            ++index_;
            return error_here(syntax::control_character);
        }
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

bool Reader::fail_invalid_type(std::string_view expected) {
    if (!value_) return peek_invalid_type(expected);
    return fail(invalid_type(ValueRef(*value_, index_).describe(), expected));
}

// ---------------------------------------------------------------- scalars

bool Reader::finish() {
    if (failed_) return false;
    if (value_) return true;
    if (peek_ws() >= 0) return peek_error(syntax::trailing_characters);
    return true;
}

bool Reader::read_bool(bool& out) {
    if (value_) {
        if (node().kind != Kind::Bool) return fail_invalid_type("a boolean");
        out = node().bits != 0;
        ++index_;
        return true;
    }
    const int c = peek_ws();
    if (c == 't') {
        ++index_;
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        ++index_;
        out = false;
        return parse_ident("alse");
    }
    if (c < 0) return peek_error(syntax::eof_value);
    return peek_invalid_type("a boolean");
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
    if (value_) {
        const auto& n = node();
        switch (n.kind) {
            case Kind::Unsigned:
                if (n.bits > max) return fail(invalid_value(describe_unsigned(n.bits), type_name));
                out = n.bits;
                ++index_;
                return true;
            case Kind::Signed:
                return fail(invalid_value(describe_signed(std::bit_cast<std::int64_t>(n.bits)), type_name));
            default:
                return fail_invalid_type(type_name);
        }
    }
    const int c = peek_ws();
    if (c == '-' || is_digit(c)) {
        Number number{};
        if (!parse_number(number)) return false;
        switch (number.kind) {
            case Kind::Unsigned:
                if (number.u > max) return data_error_here(invalid_value(describe_unsigned(number.u), type_name));
                out = number.u;
                return true;
            case Kind::Signed:
                return data_error_here(invalid_value(describe_signed(number.i), type_name));
            default:
                return data_error_here(invalid_type(describe_float(number.f), type_name));
        }
    }
    if (c < 0) return peek_error(syntax::eof_value);
    return peek_invalid_type(type_name);
}

bool Reader::read_string_view(std::string_view& out) {
    if (value_) {
        if (node().kind != Kind::String) return fail_invalid_type("a string");
        out = value_->string_at(node());
        ++index_;
        return true;
    }
    const int c = peek_ws();
    if (c == '"') {
        ++index_;
        return parse_str(out);
    }
    if (c < 0) return peek_error(syntax::eof_value);
    return peek_invalid_type("a string");
}

bool Reader::read_string(std::string& out) {
    std::string_view view;
    if (!read_string_view(view)) return false;
    out.assign(view.data(), view.size());
    return true;
}

bool Reader::consume_null(bool& is_null) {
    if (value_) {
        is_null = node().kind == Kind::Null;
        if (is_null) ++index_;
        return true;
    }
    is_null = peek_ws() == 'n';
    if (!is_null) return true;
    ++index_;
    return parse_ident("ull");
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
        if (frame.taken > 0) {
            if (at >= n || p[at] != ',') break;
            ++at;
            while (at < n && (p[at] == ' ' || p[at] == '\n' || p[at] == '\t' || p[at] == '\r')) ++at;
        }
        if (at >= n || !is_digit(p[at])) break;
        unsigned v = static_cast<unsigned>(p[at++] - '0');
        if (v != 0) {
            for (int d = 0; d < 2 && at < n && is_digit(p[at]); ++d) v = v * 10 + static_cast<unsigned>(p[at++] - '0');
        }
        if (v > 255 || (at < n && (is_digit(p[at]) || p[at] == '.' || p[at] == 'e' || p[at] == 'E'))) break;
        out[k++] = static_cast<std::uint8_t>(v);
        ++frame.taken;
        index_ = at;
    }
    return k;
}

bool Reader::read_fixed_bytes(std::uint8_t* out, std::size_t size) {
    std::string expected_text;
    const std::string* expected = &array_of_length_32();
    if (size != 32) {
        expected_text = "an array of length " + std::to_string(size);
        expected = &expected_text;
    }
    Container opened;
    if (!open(*expected, true, false, opened)) return false;
    std::size_t k = value_ ? 0 : scan_plain_bytes(out, size);
    for (; k < size; ++k) {
        bool more = false;
        if (!next_element(more)) return abandon(Container::Array);
        if (!more) {
            fail(invalid_length(k, *expected));
            return abandon(Container::Array);
        }
        if (!read_u8(out[k])) return abandon(Container::Array);
    }
    return close(Container::Array);
}

bool Reader::read_byte_list(Bytes& out) {
    out.clear();
    Container opened;
    if (!open("a sequence", true, false, opened)) return false;
    for (;;) {
        if (!value_) {
            std::uint8_t chunk[64];
            std::size_t got;
            while ((got = scan_plain_bytes(chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + got);
        }
        bool more = false;
        if (!next_element(more)) return abandon(Container::Array);
        if (!more) break;
        std::uint8_t b = 0;
        if (!read_u8(b)) return abandon(Container::Array);
        out.push_back(b);
    }
    return close(Container::Array);
}

// ---------------------------------------------------------------- containers

std::optional<Kind> Reader::peek_kind() {
    if (value_) return node().kind;
    const int c = peek_ws();
    switch (c) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default: return c == '-' || is_digit(c) ? std::optional<Kind>(Kind::Unsigned) : std::nullopt;
    }
}

bool Reader::open(std::string_view expected, bool allow_array, bool allow_object, Container& opened) {
    if (value_) {
        const auto& n = node();
        if ((n.kind == Kind::Array && allow_array) || (n.kind == Kind::Object && allow_object)) {
            opened = n.kind == Kind::Array ? Container::Array : Container::Object;
            frames_.push_back(Frame{index_ + n.size, n.count, 0});
            ++index_;
            return true;
        }
        return fail_invalid_type(expected);
    }
    const int c = peek_ws();
    if ((c == '[' && allow_array) || (c == '{' && allow_object)) {
        if (!enter()) return false;
        ++index_;
        opened = c == '[' ? Container::Array : Container::Object;
        frames_.push_back(Frame{0, 0, 0});
        return true;
    }
    if (c < 0) return peek_error(syntax::eof_value);
    return peek_invalid_type(expected);
}

// Moves past the comma before the next entry of the innermost text
// container; `c` is then the entry's first byte, or more = false at the end.
bool Reader::step_to_entry(char closing, std::string_view eof_message, std::string_view comma_message, bool& more,
                           int& c) {
    c = peek_ws();
    more = c != closing;
    if (!more) return true;
    if (frames_.back().taken > 0) {
        if (c == ',') {
            ++index_;
            c = peek_ws();
        } else {
            return peek_error(c < 0 ? eof_message : comma_message);
        }
    } else if (c < 0) {
        return peek_error(eof_message);
    }
    if (c == closing) return peek_error(syntax::trailing_comma);
    ++frames_.back().taken;
    return true;
}

bool Reader::next_element(bool& more) {
    Frame& frame = frames_.back();
    if (value_) {
        more = index_ < frame.end;
        if (more) ++frame.taken;
        return true;
    }
    int c = 0;
    if (!step_to_entry(']', syntax::eof_list, syntax::expected_list_comma_or_end, more, c)) return false;
    if (more && c < 0) return peek_error(syntax::eof_value);
    return true;
}

bool Reader::next_key(std::string_view& key, bool& more) {
    Frame& frame = frames_.back();
    if (value_) {
        more = index_ < frame.end;
        if (more) {
            key = value_->string_at(node());
            ++index_;
            ++frame.taken;
        }
        return true;
    }
    int c = 0;
    if (!step_to_entry('}', syntax::eof_object, syntax::expected_object_comma_or_end, more, c)) return false;
    if (!more) return true;
    if (c == '"') {
        ++index_;
        return parse_str(key);
    }
    if (c < 0) return peek_error(syntax::eof_value);
    return peek_error(syntax::key_must_be_string);
}

bool Reader::begin_member_value() { return value_ ? true : parse_colon(); }

bool Reader::close(Container kind) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (value_) {
        const bool rest = index_ < frame.end;
        index_ = frame.end;
        if (!rest) return true;
        if (kind == Container::Array) return fail(invalid_length(frame.count, elements_in_sequence(frame.taken)));
        return fail(invalid_length(frame.count, std::to_string(frame.taken) +
                                                    (frame.taken == 1 ? " element in map" : " elements in map")));
    }
    ++depth_;
    const int c = peek_ws();
    if (kind == Container::Array) {
        if (c == ']') {
            ++index_;
            return true;
        }
        if (c == ',') {
            ++index_;
            if (peek_ws() == ']') return peek_error(syntax::trailing_comma);
            return peek_error(syntax::trailing_characters);
        }
        if (c < 0) return peek_error(syntax::eof_list);
        return peek_error(syntax::trailing_characters);
    }
    if (c == '}') {
        ++index_;
        return true;
    }
    if (c == ',') return peek_error(syntax::trailing_comma);
    if (c < 0) return peek_error(syntax::eof_object);
    return peek_error(syntax::trailing_characters);
}

bool Reader::abandon(Container kind) {
    frames_.pop_back();
    if (value_) return false;
    ++depth_;
    if (error_offset_ == no_offset && !error_.has_position()) {
        // Reading of the container ends by looking for its end, as a
        // successful read would; the error is placed where that stopped.
        const int c = peek_ws();
        if (kind == Container::Array) {
            if (c == ']') {
                ++index_;
            } else if (c == ',') {
                ++index_;
                peek_ws();
            }
        } else if (c == '}') {
            ++index_;
        }
        error_offset_ = index_;
    }
    return false;
}

// ---------------------------------------------------------------- whole values

bool Reader::skip_value() {
    if (value_) {
        index_ += node().size;
        return true;
    }
    return buffer_text_value(nullptr);
}

// Reads one value from text into `out`, or only checks it when `out` is null.
bool Reader::buffer_text_value(Value* out) {
    const int c = peek_ws();
    Value::Node scalar;
    std::size_t at = 0;
    if (out) {
        at = out->nodes_.size();
        out->nodes_.emplace_back();
    }
    switch (c) {
        case 'n':
            ++index_;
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
            scalar.bits = number.kind == Kind::Unsigned ? number.u
                          : number.kind == Kind::Signed ? std::bit_cast<std::uint64_t>(number.i)
                                                        : std::bit_cast<std::uint64_t>(number.f);
            break;
        }
        case '[':
        case '{': {
            const Container kind = c == '[' ? Container::Array : Container::Object;
            Container opened;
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

bool Reader::read_value(Value& out) {
    out.clear();
    if (!value_) return buffer_text_value(&out);
    const std::size_t size = node().size;
    out.nodes_.reserve(size);
    for (std::size_t k = index_; k < index_ + size; ++k) {
        Value::Node n = value_->nodes_[k];
        if (n.kind == Kind::String) {
            const auto s = value_->string_at(n);
            n.bits = out.strings_.size();
            out.strings_.append(s);
        }
        out.nodes_.push_back(n);
    }
    index_ += size;
    return true;
}

}  // namespace ozra::json

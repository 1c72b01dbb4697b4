/*
 * Builds the wording of JSON read errors as plain strings. A caller turns the value it found into
 * a phrase with one of the describe functions and hands that phrase to invalid_type or
 * invalid_value, which add what was expected. Floating-point values go through format_float;
 * strings from the input are cut by excerpt and finished by close_cut. The functions share no
 * mutable state, so they can be called in any order.
 */
#include "json/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ozra::json {

std::string Error::to_string() const {
    if (!has_position()) return message_;
    std::string text = message_;
    text += " at line ";
    text += std::to_string(line_);
    text += " column ";
    text += std::to_string(column_);
    return text;
}

std::string describe_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_float(double value) { return "floating point `" + format_float(value) + "`"; }

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

namespace {

// The first QUOTED_VALUE_LIMIT bytes of a value that came from the input,
// ended at a UTF-8 character boundary; a whole document under one key must
// not become a message.
std::string_view excerpt(std::string_view value) {
    if (value.size() <= QUOTED_VALUE_LIMIT) return value;
    // value[end] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut would split a character, so it moves back: with a two-byte character at offsets 255 and
    // 256, end drops to 255 and the character is left out whole.
    std::size_t end = QUOTED_VALUE_LIMIT;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) --end;
    return value.substr(0, end);
}

// Closes a quoted value that was cut: an ellipsis inside the quotes, the
// full length after them.
void close_cut(std::string& text, char quote, std::string_view value) {
    text += "…";
    text += quote;
    text += " (";
    text += std::to_string(value.size());
    text += " bytes in all)";
}

}  // namespace

std::string describe_string(std::string_view value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "string \"";
    const std::string_view shown = excerpt(value);
    text.reserve(shown.size() + 40);
    for (char ch : shown) {
        // Plain char may be signed, and bytes from 0x80 up would then compare below 0x20 and be
        // escaped; as unsigned they pass through and UTF-8 text stays intact.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            case 0: text += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    text += "\\u{";
                    if (c >= 0x10) text += digits[c >> 4];
                    text += digits[c & 0xf];
                    text += '}';
                } else {
                    text += ch;
                }
        }
    }
    if (shown.size() < value.size())
        close_cut(text, '"', value);
    else
        text += '"';
    return text;
}

std::string format_float(double value) {
    // NaN and the infinities leave first: their to_chars text has no exponent, and the search for
    // 'e' below relies on one.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text;
    // signbit also catches -0.0, which a comparison with zero would miss.
    if (std::signbit(value)) {
        text += '-';
        value = -value;
    }
    if (value == 0) return text + "0.0";
    // Shortest round-trip digits and decimal exponent, then the layout.
    char buffer[64];
    // Without a precision to_chars writes the fewest digits that read back to the same double, at
    // most 17, so the 64 bytes cannot run out.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    const long exp10 = std::strtol(std::string(sci.substr(e_at + 1)).c_str(), nullptr, 10);
    const long length = static_cast<long>(digits.size());
    // value = 0.digits * 10^kk
    const long kk = exp10 + 1;
    // k is the number of zeros between the last digit and the decimal point; when negative, some
    // digits are fractional. 1500.0 gives digits 15, exp10 3, kk 4 and k 2, so the next branch
    // writes 15, 00 and .0.
    const long k = kk - length;
    if (0 <= k && kk <= 16) {
        text += digits;
        text.append(static_cast<std::size_t>(k), '0');
        text += ".0";
    } else if (0 < kk && kk <= 16) {
        // The point falls inside the digits: 123.45 has digits 12345 and kk 3, hence 123 and 45.
        text += digits.substr(0, static_cast<std::size_t>(kk));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.001 has the digit 1 and kk -2, so two zeros go in front of it. The smallest power of
        // ten laid out this way is 1e-5, with kk -4.
        text += "0.";
        text.append(static_cast<std::size_t>(-kk), '0');
        text += digits;
    } else {
        // The exponent layout starts at 1e16 (kk 17) for large values and at 1e-6 (kk -5) for
        // small ones; a single digit gets no point, as in 1e300.
        text += digits[0];
        if (length > 1) {
            text += '.';
            text += digits.substr(1);
        }
        text += 'e';
        text += std::to_string(kk - 1);
    }
    return text;
}

namespace {

std::string found_expected(std::string_view head, std::string_view found, std::string_view expected) {
    std::string text(head);
    text += found;
    text += ", expected ";
    text += expected;
    return text;
}

}  // namespace

std::string invalid_type(std::string_view found, std::string_view expected) {
    return found_expected("invalid type: ", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return found_expected("invalid value: ", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    std::string text = "invalid length ";
    text += std::to_string(length);
    text += ", expected ";
    text += expected;
    return text;
}

std::string missing_field(std::string_view name) {
    std::string text = "missing field `";
    text += name;
    text += '`';
    return text;
}

std::string duplicate_field(std::string_view name) {
    std::string text = "duplicate field `";
    text += name;
    text += '`';
    return text;
}

namespace {

// A count of zero would yield a bare list opening, so unknown_named deals with that case before it
// calls here.
std::string one_of(const std::string_view* names, std::size_t count) {
    std::string text;
    if (count == 1) {
        text += '`';
        text += names[0];
        text += '`';
    } else if (count == 2) {
        text += '`';
        text += names[0];
        text += "` or `";
        text += names[1];
        text += '`';
    } else {
        text += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) text += ", ";
            text += '`';
            text += names[i];
            text += '`';
        }
    }
    return text;
}

std::string unknown_named(std::string_view what, std::string_view none, std::string_view name,
                          const std::string_view* names, std::size_t count) {
    std::string text = "unknown ";
    text += what;
    text += " `";
    // The name comes from the input and may have any length, so it is cut; the expected names are
    // listed in full.
    const std::string_view shown = excerpt(name);
    text += shown;
    if (shown.size() < name.size())
        close_cut(text, '`', name);
    else
        text += '`';
    if (count == 0) {
        text += ", there are no ";
        text += none;
    } else {
        text += ", expected ";
        text += one_of(names, count);
    }
    return text;
}

}  // namespace

std::string unknown_variant(std::string_view tag, const std::string_view* names, std::size_t count) {
    return unknown_named("variant", "variants", tag, names, count);
}

std::string unknown_field(std::string_view name, const std::string_view* names, std::size_t count) {
    return unknown_named("field", "fields", name, names, count);
}

std::string elements_in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace ozra::json

#pragma once
// The error of every JSON read: a message, the line and column where reading
// stopped (when the text is known) and, when the reader tracks it, the path of
// member names and list positions leading to the offending value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ozra::json {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::size_t line, std::size_t column)
        : message_(std::move(message)), line_(line), column_(column) {}

    const std::string& message() const { return message_; }
    // Line 0 means no position: the error came from a buffered value and no
    // text position was attached yet.
    bool has_position() const { return line_ != 0; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    void set_position(std::size_t line, std::size_t column) {
        line_ = line;
        column_ = column;
    }

    // Member names joined by '.', list positions as "[i]"; empty at the top
    // level or when the reader does not track paths.
    const std::string& path() const { return path_; }
    void set_path(std::string path) { path_ = std::move(path); }

    // A well-formed document of the wrong shape (a type, value, length or
    // member fault), as against text that is not JSON, is cut short or has
    // characters after the value.
    bool is_data() const { return data_; }
    void set_data(bool data) { data_ = data; }

    // The message, then " at line {} column {}" when positioned.
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::string path_;
    bool data_ = false;
};

template <class T>
using Parsed = Result<T, Error>;

// How much of a string from the input a message quotes; a longer one is cut
// at a character boundary, marked with "…" and followed by its length.
inline constexpr std::size_t QUOTED_VALUE_LIMIT = 256;

// Descriptions of a value found, as the type and value messages show them.
std::string describe_unsigned(std::uint64_t value);   // integer `5`
std::string describe_signed(std::int64_t value);      // integer `-5`
std::string describe_float(double value);             // floating point `1.0`
std::string describe_bool(bool value);                // boolean `true`
std::string describe_string(std::string_view value);  // string "text"
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";

// The shortest decimal text that reads back to `value`, laid out as the
// messages show floating-point numbers: 1.0, 0.001, 1e300, 1.5e-7, -0.0.
std::string format_float(double value);

// "invalid type: {found}, expected {expected}" and its siblings.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected one of `a`, `b`" (or "`a`", "`a` or `b`").
std::string unknown_variant(std::string_view tag, const std::string_view* names, std::size_t count);
std::string unknown_field(std::string_view name, const std::string_view* names, std::size_t count);
// "{n} element(s) in sequence": the expectation of a buffered sequence that is too long.
std::string elements_in_sequence(std::size_t count);

// Messages of the text syntax.
namespace syntax {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

}  // namespace ozra::json

#pragma once
// The pull reader behind every typed JSON reader of the node. It reads either
// straight from text or from a buffered Value; both accept the same documents
// and differ only in the message for too many array elements ("trailing
// characters" from text, "invalid length …, expected N elements in sequence"
// from a buffer).
//
// Failures never throw: a read returns false and the reader keeps the first
// error. Errors raised while reading text carry the line and column where
// reading stopped. Errors about a container as a whole (a missing or repeated
// member, an array too short) get the position after the container has been
// closed, the place where reading of it stopped.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace ozra::json {

struct ReaderOptions {
    // Arrays and objects nested this deep (the outermost counting as 1) fail
    // with "recursion limit exceeded"; skipped values count as well.
    std::size_t depth_limit = 128;
    // Record the member names and list positions leading to a failure (the
    // HTTP body errors show it).
    bool track_path = false;
    // Too many elements in an array read from text fail as they do from a
    // buffered value ("invalid length {n}, expected {k} elements in
    // sequence", the rest of the array counted), not with "trailing
    // characters": for a value read from text that stands for one that was
    // buffered before, such as a payload that came before its type.
    bool count_extra_elements = false;
};

enum class Container : std::uint8_t { Array, Object };

class Reader {
public:
    // The text must outlive the reader.
    explicit Reader(std::string_view text, ReaderOptions options = {});
    // Reads the root of `value`, which must outlive the reader (an empty
    // Value reads as null).
    explicit Reader(const Value& value, ReaderOptions options = {});

    bool ok() const { return !failed_; }
    bool buffered() const { return value_ != nullptr; }
    // The error, its line and column worked out from the byte offset only now,
    // so that failed attempts of an untagged choice cost no scan of the text.
    const Error& error() const;
    Error take_error();

    // After the top-level value: only whitespace may follow ("trailing characters").
    bool finish();

    // ---- Scalars: each reads one whole JSON value at the current position.
    bool read_bool(bool& out);
    bool read_u8(std::uint8_t& out) { return read_unsigned_as(out, "u8"); }
    bool read_u16(std::uint16_t& out) { return read_unsigned_as(out, "u16"); }
    bool read_u32(std::uint32_t& out) { return read_unsigned_as(out, "u32"); }
    bool read_u64(std::uint64_t& out) { return read_unsigned_as(out, "u64"); }
    bool read_string(std::string& out);
    // The view stays valid until the next read.
    bool read_string_view(std::string_view& out);
    // Exactly `size` integers 0..255: "an array of length {size}".
    bool read_fixed_bytes(std::uint8_t* out, std::size_t size);
    // Any number of integers 0..255 ("a sequence").
    bool read_byte_list(Bytes& out);
    // Consumes a null when one stands here (is_null = true); otherwise reads
    // nothing. False only on a syntax error.
    bool consume_null(bool& is_null);
    // Reads and drops one well-formed value.
    bool skip_value();
    // Copies one whole value into `out`.
    bool read_value(Value& out);

    // The kind of value at the current position without reading it (numbers
    // all show as Unsigned from text); none at the end of the text or before
    // a byte that starts no value.
    std::optional<Kind> peek_kind();

    // ---- Containers, for record, list and enumeration readers.
    // Opens an array or object at the current position. Any other value (or a
    // container of a kind not allowed) fails with "invalid type: {found}, expected {expected}".
    bool open(std::string_view expected, bool allow_array, bool allow_object, Container& opened);
    // Inside an array: more = false at its end (the end is not consumed).
    bool next_element(bool& more);
    // Inside an object: reads the next key (valid until the next read);
    // more = false at the end.
    bool next_key(std::string_view& key, bool& more);
    // Between a key and its value.
    bool begin_member_value();
    // Closes the container; an array with elements left fails.
    bool close(Container kind);
    // Ends a container whose reading failed: an error without position gets
    // the position where reading of the container stopped. Always false.
    bool abandon(Container kind);

    // ---- Errors.
    // A failure about the value or container being read; positioned later.
    bool fail(std::string message);
    // "invalid type: {what stands here}, expected {expected}", consuming the value.
    bool fail_invalid_type(std::string_view expected);
    // Takes an error of another reader (a buffered payload) as this reader's.
    bool adopt(Error error);
    // Clears the error and returns to a state saved before.
    struct Mark {
        std::size_t index;
        std::size_t depth;
        std::size_t frames;
        std::size_t path_marks;
        std::size_t path_length;
    };
    Mark mark() const;
    void reset_to(const Mark& mark);

    // ---- Path tracking (no-ops unless enabled).
    void push_key(std::string_view name);
    void push_index(std::size_t index);
    void pop_path();

private:
    template <class U>
    bool read_unsigned_as(U& out, std::string_view type_name) {
        std::uint64_t v = 0;
        if (!read_unsigned(v, std::numeric_limits<U>::max(), type_name)) return false;
        out = static_cast<U>(v);
        return true;
    }
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type_name);

    // Text mode.
    struct Number {
        Kind kind;
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
    static bool is_digit(int c) { return c >= '0' && c <= '9'; }
    int peek_ws();
    bool syntax_error(std::string_view message, std::size_t at);
    bool peek_error(std::string_view message);
    bool error_here(std::string_view message) { return syntax_error(message, index_); }
    bool enter();
    bool parse_ident(const char* rest);
    bool parse_number(Number& out);
    bool parse_str(std::string_view& out);
    bool parse_escape();
    bool parse_colon();
    std::size_t scan_plain_bytes(std::uint8_t* out, std::size_t limit);
    bool step_to_entry(char closing, std::string_view eof_message, std::string_view comma_message, bool& more,
                       int& c);
    bool peek_invalid_type(std::string_view expected);
    bool fail_extra_elements(std::size_t taken);
    bool buffer_text_value(Value* out);
    void position_of(std::size_t at, std::size_t& line, std::size_t& column) const;
    void set_error(std::string message, bool data);
    bool data_error_here(std::string message);

    // Buffered mode.
    struct Frame {
        std::size_t end;
        std::size_t count;
        std::size_t taken;
    };
    const Value::Node& node() const { return value_->nodes_[index_]; }
    bool value_exhausted() const;

    std::string_view text_;
    const Value* value_ = nullptr;
    std::size_t index_ = 0;
    std::size_t depth_;
    std::vector<Frame> frames_;
    std::string scratch_;
    bool failed_ = false;
    mutable Error error_;
    // Byte offset of the error in the text, not yet turned into a position.
    static constexpr std::size_t no_offset = static_cast<std::size_t>(-1);
    mutable std::size_t error_offset_ = no_offset;
    bool track_path_;
    bool count_extra_elements_;
    std::string path_;
    std::vector<std::size_t> path_marks_;
};

}  // namespace ozra::json

/*
 * Pulls values one at a time out of JSON text or out of the node array of a buffered Value. value_
 * selects the source, and index_ is the cursor in both: a byte offset in text, a node number in a
 * buffered Value. open pushes a frame, next_element or next_key step through it, and close or
 * abandon pops it. A failing read stores its error and returns false; a failure without a position
 * gets one when abandon ends the text container around it. mark and reset_to let a caller try one
 * reading and go back.
 */
#include "json/reader.hpp"

#include <bit>
#include <cstring>

namespace ozra::json {

namespace {

const std::string& array_of_length_32() {
    static const std::string text = "an array of length 32";
    return text;
}

}  // namespace

Reader::Reader(std::string_view text, ReaderOptions options)
    : text_(text), depth_(options.depth_limit), track_path_(options.track_path), count_extra_elements_(options.count_extra_elements) {
    frames_.reserve(16);
}

Reader::Reader(const Value& value, ReaderOptions options)
    : value_(&value), depth_(options.depth_limit), track_path_(options.track_path), count_extra_elements_(options.count_extra_elements) {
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
    // Drops the offset of an earlier error; syntax_error and data_error_here must therefore set
    // theirs after this call.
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
    // The byte looked at is not consumed yet, so one is added to make its column count from 1; at
    // the end of the text there is no such byte and the offset stops at the size.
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
    // An error that brings its own path keeps it; only an empty one is replaced by the place where
    // this reader stands.
    if (track_path_ && error_.path().empty()) error_.set_path(path_);
    return false;
}

// Stores sizes, not contents, so a mark holds only while the containers and path parts present
// when it was taken are still there; reset_to can cut off what was added since but not bring back
// what was popped.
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
    // Remembers the length before the name is added, which is all pop_path needs: a[2].b goes back
    // to a[2]. Each push therefore needs its own pop.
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
        // Set before the rest of the word is checked, so out means something only when the call
        // returns true.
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
                // index_ already stands after the number, so the position is known here and does
                // not wait for abandon. Reading 300 as u8 has max 255 and fails as an invalid
                // value, not as an invalid type.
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

bool Reader::read_fixed_bytes(std::uint8_t* out, std::size_t size) {
    std::string expected_text;
    const std::string* expected = &array_of_length_32();
    if (size != 32) {
        expected_text = "an array of length " + std::to_string(size);
        expected = &expected_text;
    }
    Container opened;
    if (!open(*expected, true, false, opened)) return false;
    // The quick scan stores the leading elements it can and returns how many; the loop goes on
    // from there with full checks and error messages.
    std::size_t k = value_ ? 0 : scan_plain_bytes(out, size);
    for (; k < size; ++k) {
        bool more = false;
        if (!next_element(more)) return abandon(Container::Array);
        if (!more) {
            // Fails without a position, which abandon then sets for text. With [1,2] and size 3, k
            // is 2 and the position falls just after the closing bracket, at offset 5.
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
    // Alternates between the quick scan and one fully checked element: whatever stops the scan is
    // either read by read_u8 or reported, and then the scan gets another try.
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
        // Only the first byte is looked at: -1 and 1.5 show as Unsigned too, and a misspelt
        // literal can still show as Bool or Null.
        default: return c == '-' || is_digit(c) ? std::optional<Kind>(Kind::Unsigned) : std::nullopt;
    }
}

bool Reader::open(std::string_view expected, bool allow_array, bool allow_object, Container& opened) {
    if (value_) {
        const auto& n = node();
        if ((n.kind == Kind::Array && allow_array) || (n.kind == Kind::Object && allow_object)) {
            opened = n.kind == Kind::Array ? Container::Array : Container::Object;
            // A node's size counts itself and everything inside it, so this is the index just past
            // the container. In [1,[2,3]] the inner array is node 2 with size 3, hence end 5.
            frames_.push_back(Frame{index_ + n.size, n.count, 0});
            ++index_;
            return true;
        }
        return fail_invalid_type(expected);
    }
    const int c = peek_ws();
    if ((c == '[' && allow_array) || (c == '{' && allow_object)) {
        // enter comes before the frame is pushed: when it fails there is nothing to pop, and the
        // caller must not call close or abandon.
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
    // The first entry has no comma before it; taken tells the two cases apart. In [1,] the second
    // call passes the comma, finds the bracket and reports a trailing comma.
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
        // The cursor alone tells where the next element starts, so the caller must have read or
        // skipped the previous one whole.
        more = index_ < frame.end;
        if (more) ++frame.taken;
        return true;
    }
    int c = 0;
    if (!step_to_entry(']', syntax::eof_list, syntax::expected_list_comma_or_end, more, c)) return false;
    // Reached when the text ends right after a comma, which promised a value; a text that ends
    // before the comma has already failed as an unfinished list.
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
        // Moves to the end even when elements are left, so the cursor is past the container on
        // failure too.
        index_ = frame.end;
        if (!rest) return true;
        if (kind == Container::Array) return fail(invalid_length(frame.count, elements_in_sequence(frame.taken)));
        return fail(invalid_length(frame.count, std::to_string(frame.taken) +
                                                    (frame.taken == 1 ? " element in map" : " elements in map")));
    }
    // Gives back the nesting level that open took through enter; a buffered container took none.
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
            // With 2 elements taken from [1,2,3] the option decides the message: without it
            // trailing characters at column 6, with it invalid length 3, expected 2 elements in
            // sequence.
            if (count_extra_elements_) return fail_extra_elements(frame.taken);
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

bool Reader::fail_extra_elements(std::size_t taken) {
    // Positioned after the first extra comma; the rest is skipped and counted.
    std::size_t count = taken;
    for (;;) {
        // The rest must still be well formed: a syntax error in it takes the place of the length
        // message.
        if (!skip_value()) return false;
        ++count;
        const int c = peek_ws();
        if (c == ']') {
            ++index_;
            break;
        }
        if (c != ',') return peek_error(c < 0 ? syntax::eof_list : syntax::expected_list_comma_or_end);
        ++index_;
        if (peek_ws() == ']') return peek_error(syntax::trailing_comma);
    }
    return fail(invalid_length(count, elements_in_sequence(taken)));
}

bool Reader::abandon(Container kind) {
    frames_.pop_back();
    if (value_) return false;
    ++depth_;
    // The innermost container sets the position and the outer ones leave it alone; an adopted
    // error that came with a position keeps it too.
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

bool Reader::read_value(Value& out) {
    // out must not be the Value being read, since this would empty the source before the copy.
    out.clear();
    if (!value_) return buffer_text_value(&out);
    const std::size_t size = node().size;
    out.nodes_.reserve(size);
    for (std::size_t k = index_; k < index_ + size; ++k) {
        Value::Node n = value_->nodes_[k];
        if (n.kind == Kind::String) {
            const auto s = value_->string_at(n);
            // String nodes hold an offset into their own Value's strings_, so it is replaced by
            // the place where the text lands in out. Sizes are relative to the node and are copied
            // as they are.
            n.bits = out.strings_.size();
            out.strings_.append(s);
        }
        out.nodes_.push_back(n);
    }
    index_ += size;
    return true;
}

}  // namespace ozra::json

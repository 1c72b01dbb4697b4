#pragma once
// Typed reading and writing on top of Reader and Writer.
//
// read(reader, value) and write(writer, value) work for bool, unsigned
// integers, std::string, fixed byte arrays (std::array<uint8_t, N>), byte
// strings (Bytes), std::optional (null when absent), std::vector (a JSON
// array), and for every type T with either
//   const Record<T>& json_record(const T*)              (a described record), or
//   bool json_read(Reader&, T&) / void json_write(Writer&, const T&)
// found by argument-dependent lookup.
//
// A record is described once, by its name and its fields in order:
//   static const Record<Output> record("Output", {field<&Output::owner>("owner"),
//                                                 field<&Output::value>("value")});
// and yields the object form (members in any order, unknown members skipped or
// refused, a repeated member refused, missing members named in field order)
// and the array form (field values in order; defaulted fields may be left off
// the end) with the conventional messages.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ozra::json {

// ---------------------------------------------------------------- dispatch

template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
class Record;

template <class T>
concept DescribedRecord = requires(const T* p) {
    { json_record(p) } -> std::convertible_to<const Record<T>&>;
};

template <class T>
bool read(Reader& r, T& out);
template <class T>
void write(Writer& w, const T& value);

// A list: a JSON array read element by element; anything else fails
// with "invalid type: {}, expected a sequence".
template <class T>
bool read_list(Reader& r, std::vector<T>& out) {
    out.clear();
    Container opened;
    if (!r.open("a sequence", true, false, opened)) return false;
    for (std::size_t i = 0;; ++i) {
        bool more = false;
        if (!r.next_element(more)) return r.abandon(Container::Array);
        if (!more) break;
        r.push_index(i);
        if (!read(r, out.emplace_back())) {
            r.pop_path();
            return r.abandon(Container::Array);
        }
        r.pop_path();
    }
    return r.close(Container::Array);
}

template <class T>
void write_list(Writer& w, const std::vector<T>& values) {
    w.begin_array();
    for (const T& v : values) write(w, v);
    w.end_array();
}

template <class T>
bool read(Reader& r, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return r.read_bool(out);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return r.read_u8(out);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return r.read_u16(out);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return r.read_u32(out);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return r.read_u64(out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return r.read_string(out);
    } else if constexpr (is_byte_array<T>::value) {
        return r.read_fixed_bytes(out.data(), out.size());
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return r.read_byte_list(out);
    } else if constexpr (is_optional<T>::value) {
        bool is_null = false;
        if (!r.consume_null(is_null)) return false;
        if (is_null) {
            out.reset();
            return true;
        }
        return read(r, out.emplace());
    } else if constexpr (is_vector<T>::value) {
        return read_list(r, out);
    } else if constexpr (DescribedRecord<T>) {
        return json_record(static_cast<const T*>(nullptr)).read(r, out);
    } else {
        return json_read(r, out);
    }
}

template <class T>
void write(Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
        w.unsigned_integer(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (is_byte_array<T>::value || std::is_same_v<T, Bytes>) {
        w.byte_array(ByteView(value.data(), value.size()));
    } else if constexpr (is_optional<T>::value) {
        if (value) write(w, *value);
        else w.null();
    } else if constexpr (is_vector<T>::value) {
        write_list(w, value);
    } else if constexpr (DescribedRecord<T>) {
        json_record(static_cast<const T*>(nullptr)).write(w, value);
    } else {
        json_write(w, value);
    }
}

// ---------------------------------------------------------------- records

enum class Presence : std::uint8_t {
    // Absent member: "missing field `{}`"; array form: the element is needed.
    Required,
    // Absent member: the default (an empty optional); array form: the element
    // is needed (null for none).
    Optional,
    // Absent member or element left off the end of the array form: the default.
    Defaulted,
};

enum class RecordKind : std::uint8_t {
    Struct,         // "struct {name}"
    StructVariant,  // "struct variant {name}", name like "Witness::Key"
};

struct RecordOptions {
    RecordKind kind = RecordKind::Struct;
    // Refuse members that are not fields ("unknown field `{}`, expected …").
    bool deny_unknown = false;
    // Accept the array form of the fields' values.
    bool array_form = true;
};

// One field, type-erased so that the record algorithm is compiled once.
struct FieldCore {
    std::string_view name;
    Presence presence = Presence::Required;
    bool (*read)(Reader&, void*) = nullptr;
    void (*write)(Writer&, const void*) = nullptr;
    void (*reset)(void*) = nullptr;
    // Leaves the member out when writing; null: always written.
    bool (*omit)(const void*) = nullptr;
};

class RecordCore {
public:
    RecordCore(std::string_view name, std::vector<FieldCore> fields, RecordOptions options);

    bool read(Reader& r, void* out) const;
    void write(Writer& w, const void* in) const;

    const std::string& expected() const { return expected_; }
    const std::string& expected_length() const { return expected_length_; }

private:
    int find(std::string_view key) const;

    std::string expected_;
    std::string expected_length_;
    std::vector<FieldCore> fields_;
    std::vector<std::string_view> names_;
    RecordOptions options_;
};

template <class T>
struct Field {
    FieldCore core;
};

template <class T>
class Record {
public:
    Record(std::string_view name, std::initializer_list<Field<T>> fields, RecordOptions options = {})
        : core_(name, to_cores(fields), options) {}

    bool read(Reader& r, T& out) const { return core_.read(r, &out); }
    void write(Writer& w, const T& in) const { core_.write(w, &in); }
    const RecordCore& core() const { return core_; }

private:
    static std::vector<FieldCore> to_cores(std::initializer_list<Field<T>> fields) {
        std::vector<FieldCore> out;
        for (const auto& f : fields) out.push_back(f.core);
        return out;
    }
    RecordCore core_;
};

template <class M>
struct member_pointer;
template <class C, class V>
struct member_pointer<V C::*> {
    using owner = C;
    using value = V;
};

// A field stored in a member, read and written with read()/write().
template <auto Member>
Field<typename member_pointer<decltype(Member)>::owner> field(std::string_view name,
                                                              Presence presence = Presence::Required) {
    using Owner = typename member_pointer<decltype(Member)>::owner;
    FieldCore core;
    core.name = name;
    core.presence = presence;
    core.read = [](Reader& r, void* o) { return json::read(r, static_cast<Owner*>(o)->*Member); };
    core.write = [](Writer& w, const void* o) { json::write(w, static_cast<const Owner*>(o)->*Member); };
    core.reset = [](void* o) { static_cast<Owner*>(o)->*Member = {}; };
    return Field<Owner>{core};
}

// A field whose absence means its default value (value-initialised), and
// which is left out when written with that value.
template <auto Member>
Field<typename member_pointer<decltype(Member)>::owner> field_omitted_when_default(std::string_view name) {
    using Owner = typename member_pointer<decltype(Member)>::owner;
    using Value = typename member_pointer<decltype(Member)>::value;
    auto f = field<Member>(name, Presence::Defaulted);
    f.core.omit = [](const void* o) { return static_cast<const Owner*>(o)->*Member == Value{}; };
    return f;
}

// A field with hand-written read and write functions.
template <class Owner>
Field<Owner> custom_field(std::string_view name, Presence presence, bool (*read_fn)(Reader&, void*),
                          void (*write_fn)(Writer&, const void*), void (*reset_fn)(void*) = nullptr) {
    FieldCore core;
    core.name = name;
    core.presence = presence;
    core.read = read_fn;
    core.write = write_fn;
    core.reset = reset_fn;
    return Field<Owner>{core};
}

// ---------------------------------------------------------------- enumerations

// One variant of an externally tagged enumeration: {"tag": payload}.
// A unit variant (no payload) is also read from the bare string "tag".
struct VariantCore {
    std::string_view tag;
    // Reads the payload into the enumeration; null for a unit variant.
    bool (*read)(Reader&, void*) = nullptr;
    // What the payload is called in the messages ("struct variant Witness::Key").
    std::string_view expected;
};

// Reads an externally tagged enumeration; `chosen` is the index of the variant
// read. Failures: "unknown variant `{}`, expected …" for an unknown tag, and
// type or value messages for anything that is not a one-member object or a
// string naming a unit variant.
bool read_tagged(Reader& r, void* out, const VariantCore* variants, std::size_t count, std::size_t& chosen);

// Writes {"tag": payload}, or "tag" for a unit variant (write_payload null).
template <class F>
void write_tagged(Writer& w, std::string_view tag, F&& write_payload) {
    w.begin_object();
    w.key(tag);
    write_payload(w);
    w.end_object();
}

// Tries each way of reading the value at the current position in turn; when
// every one fails, the value fails with `message` and the position after it.
// Syntax errors of the value itself are reported as they are. The failures of
// the attempts are dropped.
template <class T>
bool read_untagged(Reader& r, T& out, std::initializer_list<bool (*)(Reader&, T&)> attempts, std::string_view message) {
    const auto start = r.mark();
    for (auto attempt : attempts) {
        // A successful attempt has read a well-formed value.
        if (attempt(r, out)) return true;
        r.reset_to(start);
    }
    // A value that is not well-formed JSON fails with its syntax error, not
    // with the message of the choice.
    if (!r.skip_value()) return false;
    return r.fail(std::string(message));
}

// ---------------------------------------------------------------- documents

// Reads one whole document: the value, then nothing but whitespace.
template <class T>
Parsed<T> parse(std::string_view text, ReaderOptions options = {}) {
    Reader r(text, options);
    T value{};
    if (!read(r, value) || !r.finish()) return Unexpected<Error>{r.take_error()};
    return value;
}

template <class T>
Parsed<T> parse(const Value& value, ReaderOptions options = {}) {
    Reader r(value, options);
    T out{};
    if (!read(r, out)) return Unexpected<Error>{r.take_error()};
    return out;
}

// Buffers one whole document.
Parsed<Value> parse_value(std::string_view text, ReaderOptions options = {});

template <class T>
void append(std::string& out, const T& value, Style style = Style::Compact) {
    Writer w(out, style);
    write(w, value);
}

template <class T>
std::string to_json(const T& value, Style style = Style::Compact) {
    std::string out;
    append(out, value, style);
    return out;
}

}  // namespace ozra::json

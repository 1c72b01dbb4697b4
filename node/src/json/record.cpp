/*
 * Reads and writes records through tables of type-erased fields, and reads enumerations written as
 * a bare tag or a one-member object. The typed layer passes an untyped pointer, which each field's
 * own functions turn back into the owning type, so table and object must match. Reading follows a
 * fixed order on the Reader: open, then a key or element, its value, and finally close. After open
 * has succeeded, a failure leaves through abandon instead. Targets are filled in place, so a
 * failed read can leave them partly changed.
 */
#include "json/record.hpp"

#include <stdexcept>

namespace ozra::json {

// Prepares the message texts once, for example "struct Output with 2 elements". The body uses
// fields_ because the fields parameter has been moved from. Field names are kept as views, so
// their characters must outlive the record; the record's own name is copied.
RecordCore::RecordCore(std::string_view name, std::vector<FieldCore> fields, RecordOptions options)
    : fields_(std::move(fields)), options_(options) {
    // Members seen are tracked in one 64-bit mask.
    if (fields_.size() > 64) throw std::length_error("a JSON record has at most 64 fields");
    expected_ = options.kind == RecordKind::Struct ? "struct " : "struct variant ";
    expected_ += name;
    expected_length_ = expected_ + " with " + std::to_string(fields_.size()) +
                       (fields_.size() == 1 ? " element" : " elements");
    for (const auto& f : fields_) names_.push_back(f.name);
}

// Positions in names_ match those in fields_, so the result indexes both. If two fields share a
// name, the first is found.
int RecordCore::find(std::string_view key) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == key) return static_cast<int>(i);
    return -1;
}

bool RecordCore::read(Reader& r, void* out) const {
    Container opened;
    if (!r.open(expected_, options_.array_form, true, opened)) return false;
    if (opened == Container::Object) {
        std::uint64_t seen = 0;
        for (;;) {
            std::string_view key;
            bool more = false;
            if (!r.next_key(key, more)) return r.abandon(Container::Object);
            if (!more) break;
            const int i = find(key);
            if (i < 0) {
                if (options_.deny_unknown) {
                    r.fail(unknown_field(key, names_.data(), names_.size()));
                    return r.abandon(Container::Object);
                }
                // The unknown member's value must still be consumed, or next_key would start in
                // front of it. Unknown names are not entered in seen, so repeating one is not a
                // duplicate here.
                if (!r.begin_member_value() || !r.skip_value()) return r.abandon(Container::Object);
                continue;
            }
            const FieldCore& f = fields_[static_cast<std::size_t>(i)];
            // The constructor's limit of 64 fields keeps i at 63 or below, so the shift stays
            // defined.
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (seen & bit) {
                r.fail(duplicate_field(f.name));
                return r.abandon(Container::Object);
            }
            seen |= bit;
            if (!r.begin_member_value()) return r.abandon(Container::Object);
            r.push_key(f.name);
            const bool read_ok = f.read(r, out);
            // The path is popped before the result is tested, so it stays balanced on failure too.
            r.pop_path();
            if (!read_ok) return r.abandon(Container::Object);
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            // Runs in declaration order, so the first missing required field is the one reported,
            // whatever the order of the input.
            if (seen >> i & 1) continue;
            const FieldCore& f = fields_[i];
            if (f.presence == Presence::Required) {
                r.fail(missing_field(f.name));
                return r.abandon(Container::Object);
            }
            // Called without a null check, so a field that is not Required needs a reset function.
            f.reset(out);
        }
        return r.close(Container::Object);
    }
    // Once the array has ended, next_element is not called again; the remaining fields are only
    // defaulted or refused.
    bool ended = false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const FieldCore& f = fields_[i];
        if (!ended) {
            bool more = false;
            if (!r.next_element(more)) return r.abandon(Container::Array);
            ended = !more;
        }
        if (ended) {
            if (f.presence == Presence::Defaulted) {
                f.reset(out);
                continue;
            }
            // i equals the number of elements received. With three fields of which only the last
            // is Defaulted, [1,2] passes, while [1] fails here with length 1.
            r.fail(invalid_length(i, expected_length_));
            return r.abandon(Container::Array);
        }
        r.push_key(f.name);
        const bool read_ok = f.read(r, out);
        r.pop_path();
        if (!read_ok) return r.abandon(Container::Array);
    }
    return r.close(Container::Array);
}

// Writes the object form only, in declaration order, even for records that also accept arrays.
void RecordCore::write(Writer& w, const void* in) const {
    w.begin_object();
    for (const FieldCore& f : fields_) {
        if (f.omit && f.omit(in)) continue;
        w.key(f.name);
        f.write(w, in);
    }
    w.end_object();
}

namespace {

// Returns count when no tag matches; callers must test for that before indexing.
std::size_t find_variant(const VariantCore* variants, std::size_t count, std::string_view tag) {
    for (std::size_t i = 0; i < count; ++i)
        if (variants[i].tag == tag) return i;
    return count;
}

bool fail_unknown_variant(Reader& r, std::string_view tag, const VariantCore* variants, std::size_t count) {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(variants[i].tag);
    return r.fail(unknown_variant(tag, names.data(), names.size()));
}

constexpr std::string_view single_key = "map with a single key";

}  // namespace

// chosen is set only when the tag and payload have been accepted; on failure it keeps its old
// value.
bool read_tagged(Reader& r, void* out, const VariantCore* variants, std::size_t count, std::size_t& chosen) {
    const auto kind = r.peek_kind();
    if (kind == Kind::String) {
        std::string_view tag;
        if (!r.read_string_view(tag)) return false;
        const std::size_t i = find_variant(variants, count, tag);
        if (i == count) return fail_unknown_variant(r, tag, variants, count);
        // A bare string carries no payload, so it can name only a variant without a read function.
        if (variants[i].read) return r.fail(invalid_type("unit variant", variants[i].expected));
        chosen = i;
        return true;
    }
    if (kind != Kind::Object) return r.fail_invalid_type("string or map");
    Container opened;
    if (!r.open({}, false, true, opened)) return false;
    std::string_view tag;
    bool more = false;
    if (!r.next_key(tag, more)) return r.abandon(Container::Object);
    if (!more) {
        r.fail(invalid_value(found_map, single_key));
        return r.abandon(Container::Object);
    }
    // The tag is resolved to an index before the payload is read, so the view in tag is not needed
    // afterwards and can be reused for the next key.
    const std::size_t i = find_variant(variants, count, tag);
    if (i == count) {
        fail_unknown_variant(r, tag, variants, count);
        return r.abandon(Container::Object);
    }
    if (!r.begin_member_value()) return r.abandon(Container::Object);
    if (variants[i].read) {
        if (!variants[i].read(r, out)) return r.abandon(Container::Object);
    } else {
        bool is_null = false;
        // A unit variant in object form must hold null, as in {"A":null}.
        if (!r.consume_null(is_null)) return r.abandon(Container::Object);
        if (!is_null) {
            r.fail_invalid_type("unit");
            return r.abandon(Container::Object);
        }
    }
    // Looks for a second member, which is refused: {"A":null,"B":1} fails once the key B is read,
    // without reading its value.
    if (!r.next_key(tag, more)) return r.abandon(Container::Object);
    if (more) {
        r.fail(invalid_value(found_map, single_key));
        return r.abandon(Container::Object);
    }
    chosen = i;
    return r.close(Container::Object);
}

Parsed<Value> parse_value(std::string_view text, ReaderOptions options) {
    Reader r(text, options);
    Value value;
    // finish runs only if the value was read, so the first error is the one returned.
    if (!r.read_value(value) || !r.finish()) return Unexpected<Error>{r.take_error()};
    return value;
}

}  // namespace ozra::json

/*
 * Gives typed, read-only access to the flat node list of a Value. A ValueRef is a pointer and an
 * index, so children are reached by arithmetic: the first sits right after its parent, and a
 * node's size skips its whole subtree. Asking for the wrong kind gives nullopt or an empty vector.
 * The Value must outlive its views.
 */
#include "json/value.hpp"

#include <bit>

#include "json/error.hpp"

namespace ozra::json {

// An empty Value has no node 0, so test empty() before using the returned view.
ValueRef Value::root() const { return ValueRef(*this, 0); }

std::optional<bool> ValueRef::as_bool() const {
    if (kind() != Kind::Bool) return std::nullopt;
    return node().bits != 0;
}

std::optional<std::uint64_t> ValueRef::as_unsigned() const {
    if (kind() != Kind::Unsigned) return std::nullopt;
    return node().bits;
}

std::optional<std::string_view> ValueRef::as_string() const {
    if (kind() != Kind::String) return std::nullopt;
    return value_->string_at(node());
}

std::vector<ValueRef> ValueRef::elements() const {
    std::vector<ValueRef> out;
    if (kind() != Kind::Array) return out;
    out.reserve(node().count);
    std::size_t at = index_ + 1;
    for (std::size_t i = 0; i < node().count; ++i) {
        out.emplace_back(*value_, at);
        // Adding size steps over nested nodes: [[1,2],3] is stored as outer, inner, 1, 2, 3, so at
        // goes from 1 by 3 to 4.
        at += value_->nodes()[at].size;
    }
    return out;
}

std::vector<std::pair<std::string_view, ValueRef>> ValueRef::members() const {
    std::vector<std::pair<std::string_view, ValueRef>> out;
    if (kind() != Kind::Object) return out;
    out.reserve(node().count);
    std::size_t at = index_ + 1;
    for (std::size_t i = 0; i < node().count; ++i) {
        const auto key = value_->string_at(value_->nodes()[at]);
        out.emplace_back(key, ValueRef(*value_, at + 1));
        // One for the key plus the value's subtree: a key at 1 with a scalar at 2 puts the next
        // key at 3.
        at += 1 + value_->nodes()[at + 1].size;
    }
    return out;
}

std::optional<ValueRef> ValueRef::find(std::string_view key) const {
    if (kind() != Kind::Object) return std::nullopt;
    std::size_t at = index_ + 1;
    for (std::size_t i = 0; i < node().count; ++i) {
        if (value_->string_at(value_->nodes()[at]) == key) return ValueRef(*value_, at + 1);
        at += 1 + value_->nodes()[at + 1].size;
    }
    return std::nullopt;
}

std::string ValueRef::describe() const {
    const auto& n = node();
    switch (n.kind) {
        case Kind::Null: return std::string(found_null);
        case Kind::Bool: return describe_bool(n.bits != 0);
        case Kind::Unsigned: return describe_unsigned(n.bits);
        case Kind::Signed: return describe_signed(std::bit_cast<std::int64_t>(n.bits));
        case Kind::Float: return describe_float(std::bit_cast<double>(n.bits));
        case Kind::String: return describe_string(value_->string_at(n));
        case Kind::Array: return std::string(found_sequence);
        case Kind::Object: return std::string(found_map);
    }
    return {};
}

}  // namespace ozra::json

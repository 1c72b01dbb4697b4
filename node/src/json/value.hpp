#pragma once
// A buffered JSON value: one document (or one value cut out of a document)
// held as a flat pre-order list of nodes. It keeps member order, repeated
// members and the exact kind of every number, so reading a record from it
// behaves like reading the text it came from. The P2P layer buffers a payload
// that arrives before its type this way; a Reader reads it with the same typed
// readers as text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozra::json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class ValueRef;

class Value {
public:
    struct Node {
        // Bool: 0/1; Unsigned: the value; Signed and Float: the bit pattern;
        // String: offset into the string pool.
        std::uint64_t bits = 0;
        // Nodes in this subtree, the node itself included.
        std::size_t size = 1;
        // String: length; Array: elements; Object: members (each member is a
        // String node for the key followed by the value's subtree).
        std::size_t count = 0;
        Kind kind = Kind::Null;
    };

    Value() = default;

    bool empty() const { return nodes_.empty(); }
    ValueRef root() const;

    const std::vector<Node>& nodes() const { return nodes_; }
    std::string_view string_at(const Node& node) const {
        return std::string_view(strings_).substr(static_cast<std::size_t>(node.bits), node.count);
    }

    void clear() {
        nodes_.clear();
        strings_.clear();
    }

private:
    friend class Reader;
    std::vector<Node> nodes_;
    std::string strings_;
};

// A read-only view of one node of a Value.
class ValueRef {
public:
    ValueRef(const Value& value, std::size_t index) : value_(&value), index_(index) {}

    Kind kind() const { return node().kind; }
    bool is_null() const { return kind() == Kind::Null; }
    std::optional<bool> as_bool() const;
    // An Unsigned node (a non-negative integer within 64 bits).
    std::optional<std::uint64_t> as_unsigned() const;
    std::optional<std::string_view> as_string() const;

    // Elements of an array or members of an object.
    std::size_t size() const { return node().count; }
    // The array's elements in order.
    std::vector<ValueRef> elements() const;
    // The object's members in order, repeated keys included.
    std::vector<std::pair<std::string_view, ValueRef>> members() const;
    // The first member with this key.
    std::optional<ValueRef> find(std::string_view key) const;

    // How the type and value messages describe this value: "null", "integer `5`", "map"…
    std::string describe() const;

    const Value::Node& node() const { return value_->nodes()[index_]; }
    std::size_t index() const { return index_; }
    const Value& value() const { return *value_; }

private:
    const Value* value_;
    std::size_t index_;
};

}  // namespace ozra::json

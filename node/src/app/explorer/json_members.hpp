#pragma once
// Writing one named member of an explorer view's JSON object: the value's
// own JSON form, an absent value as null. A bool is written as a JSON bool
// only when it is one (a text or a number never converts to it).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "json/writer.hpp"

namespace ozra::app::explorer {

inline void member(json::Writer& w, std::string_view name, std::uint64_t value) {
    w.key(name);
    w.unsigned_integer(value);
}
template <std::same_as<bool> Bool>
void member(json::Writer& w, std::string_view name, Bool value) {
    w.key(name);
    w.boolean(value);
}
inline void member(json::Writer& w, std::string_view name, std::string_view value) {
    w.key(name);
    w.string(value);
}
inline void member(json::Writer& w, std::string_view name, const Hash32& value) {
    w.key(name);
    w.string(hex(value));
}
inline void member(json::Writer& w, std::string_view name, const std::optional<std::string>& value) {
    w.key(name);
    if (value) w.string(*value);
    else w.null();
}
inline void member(json::Writer& w, std::string_view name, const std::optional<std::uint64_t>& value) {
    w.key(name);
    if (value) w.unsigned_integer(*value);
    else w.null();
}

// An array of records, each in its json_write form.
template <class T>
void list_member(json::Writer& w, std::string_view name, const std::vector<T>& rows) {
    w.key(name);
    w.begin_array();
    for (const T& row : rows) json_write(w, row);
    w.end_array();
}

}  // namespace ozra::app::explorer

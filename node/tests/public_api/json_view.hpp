/*
 * Turns an answer body into a JSON value and reads members from it by name, copying keys and texts
 * into strings of their own.
 */
#pragma once
// Reading answers in the tests: the members of a JSON object by name.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace ozra::app::public_api::test {

inline json::Value parse_answer(const std::string& body) {
    auto parsed = json::parse_value(body);
    if (!parsed) throw std::runtime_error("answer is not JSON: " + body);
    return std::move(*parsed);
}

// Keeps the order in which members() yields the keys, so a test that compares the vector checks
// their order as well as their names.
inline std::vector<std::string> keys_of(const json::ValueRef& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.members()) keys.emplace_back(key);
    return keys;
}

inline std::uint64_t number(const json::ValueRef& object, std::string_view key) {
    return object.find(key).value().as_unsigned().value();
}

inline std::string text(const json::ValueRef& object, std::string_view key) {
    return std::string(object.find(key).value().as_string().value());
}

}  // namespace ozra::app::public_api::test

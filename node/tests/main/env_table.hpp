#pragma once
// An environment for the option and start-up tests: the variables in a table
// instead of the process's own.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "main/options.hpp"

namespace ozra::main {

inline EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace ozra::main

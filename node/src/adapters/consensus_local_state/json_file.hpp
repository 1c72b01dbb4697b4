#pragma once
// Reading a data-directory file that holds one JSON document.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/consensus_local_state/data_file.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_local_state {

// The parsed file, or none when it does not exist. Besides the failures of
// read_limited, a JSON error gets the context "decoding {path}".
template <class T>
Outcome<std::optional<T>> read_json_file(const std::filesystem::path& path, std::uint64_t limit) {
    const std::optional<std::string> text = OZRA_TRY(read_limited(path, limit));
    if (!text) return std::optional<T>{};
    auto parsed = json::parse<T>(*text);
    if (!parsed) return Unexpected{Error(parsed.error()).context("decoding " + path.string())};
    return std::optional<T>{std::move(parsed).value()};
}

}  // namespace ozra::adapters::consensus_local_state

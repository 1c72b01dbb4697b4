#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace ozra::legacy_data {

// Far above any wallet file an older version wrote, so none is turned away,
// yet small enough that a link to an endless device ends with an error.
inline constexpr std::uint64_t LEGACY_WALLET_FILE_LIMIT = 4'194'304;

// True when `wallet.json` exists and holds an object with the key "address" and
// without the key "public_key" (the layout before public keys were stored).
Outcome<bool> wallet_file_is_legacy(const std::filesystem::path& path);

}  // namespace ozra::legacy_data

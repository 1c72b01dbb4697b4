#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace ozra::legacy_data {

// True when `wallet.json` exists and holds an object with the key "address" and
// without the key "public_key" (the layout before public keys were stored).
Outcome<bool> wallet_file_is_legacy(const std::filesystem::path& path);

}  // namespace ozra::legacy_data

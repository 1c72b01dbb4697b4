#pragma once
// The desktop's own data directory and its two files: `network` (the saved
// network choice) and the obsolete `operator.token`, deleted at every start.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ozra::desktop {

inline constexpr std::string_view NETWORK_FILE = "network";
inline constexpr std::string_view OLD_TOKEN_FILE = "operator.token";

// The per-user data directory of the application: $XDG_DATA_HOME (when
// absolute) or $HOME/.local/share, then the application identifier.
Result<std::filesystem::path, std::string> desktop_data_dir(std::string_view app_id);

// "testnet" when `network` holds exactly that (white space trimmed), else "mainnet".
std::string saved_network(const std::filesystem::path& directory);

// Writes the bare name, creating or truncating the file.
Result<void, std::string> write_network(const std::filesystem::path& file, std::string_view network);

// A file that does not exist counts as deleted.
Result<void, std::string> remove_if_present(const std::filesystem::path& file);

}  // namespace ozra::desktop

#pragma once
// The data directory: created at start-up and held by one process at a time
// through an exclusive advisory lock on its node.lock, which the system
// releases however the process ends.

#include <filesystem>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace ozra::main {

inline constexpr const char* LOCK_FILE_NAME = "node.lock";

// Creates the directory with every missing parent; an existing one is fine.
Status create_data_dir(const std::filesystem::path& data_dir);

// The open, locked node.lock; keep it until the process ends.
Outcome<UniqueFd> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace ozra::main

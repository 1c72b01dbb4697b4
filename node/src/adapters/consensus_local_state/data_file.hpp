#pragma once
// Reading a small file of the data directory: its size is checked against a
// limit before anything is read, and a missing file is told apart from a
// failing one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace ozra::adapters::consensus_local_state {

// The whole file, or none when it does not exist. Fails with "{path} exceeds
// {limit} bytes" when it is larger than the limit (exactly the limit is read),
// and with "reading {path}" around any other system error.
Outcome<std::optional<std::string>> read_limited(const std::filesystem::path& path, std::uint64_t limit);

// The whole file without a limit, or none when it does not exist; "reading
// {path}" around a system error.
Outcome<std::optional<std::string>> read_whole(const std::filesystem::path& path);

// Like read_whole, but a system error is answered as it is, for callers that
// name the file in their own words.
Outcome<std::optional<std::string>> read_entire_file(const std::filesystem::path& path);

}  // namespace ozra::adapters::consensus_local_state

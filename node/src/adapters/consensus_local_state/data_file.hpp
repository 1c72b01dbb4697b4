#pragma once
// Reading a small file of the data directory: whatever stands under its name
// (a FIFO, a device, a link to one) is read without blocking and never beyond
// its limit, and a missing file is told apart from a failing one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace ozra::adapters::consensus_local_state {

// The whole file, or none when it does not exist. Fails with "{path} exceeds
// {limit} bytes" when it is larger than the limit (exactly the limit is read),
// and with "reading {path}" around any other failure, "not a regular file"
// for an entry that is no file.
Outcome<std::optional<std::string>> read_limited(const std::filesystem::path& path, std::uint64_t limit);

// Like read_limited, but any failure other than the size is answered as it
// is, for callers that name the file in their own words.
Outcome<std::optional<std::string>> read_limited_bare(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace ozra::adapters::consensus_local_state

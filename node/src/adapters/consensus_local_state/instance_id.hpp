#pragma once
// The node's instance id: 32 hexadecimal digits kept in the data directory's
// `instance-id`, created from system randomness on first use.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace ozra::adapters::consensus_local_state {

// Room for the 32 digits with any surrounding whitespace an editor may add;
// anything larger is not an instance id.
inline constexpr std::uint64_t INSTANCE_ID_FILE_LIMIT = 512;

Outcome<std::string> load_or_create_instance_id(const std::filesystem::path& data_dir);

}  // namespace ozra::adapters::consensus_local_state

#pragma once
// Replaces a file so that a crash at any moment leaves either the old or the
// new content under its name: the bytes go to a temporary file beside it,
// which is flushed to the device and then renamed over the target.

#include <cstdint>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_local_state {

Status write_atomically(const std::filesystem::path& target, ByteView bytes);

// The temporary file of one call: the target with its extension replaced by
// "tmp-{process}-{sequence}" (appended when it has none).
std::filesystem::path temporary_path(const std::filesystem::path& target, long process_id, std::uint64_t sequence);

}  // namespace ozra::adapters::consensus_local_state

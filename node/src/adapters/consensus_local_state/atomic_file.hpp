#pragma once
// Replaces a file so that a crash at any moment leaves either the old or the
// new content under its name: the bytes go to a new temporary file beside it,
// which is flushed to the device and then renamed over the target.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_local_state {

inline constexpr std::size_t TEMPORARY_NAME_BYTES = 8;
// Names tried before the writer gives up on entries that are in the way.
inline constexpr int TEMPORARY_NAME_ATTEMPTS = 4;

using TemporaryNameBytes = std::array<std::uint8_t, TEMPORARY_NAME_BYTES>;
using TemporaryNameSource = std::function<Outcome<TemporaryNameBytes>()>;

Status write_atomically(const std::filesystem::path& target, ByteView bytes);

// The same writer with its temporary names drawn from `names` instead of the
// system random source, so that a test can stand in the way of a known name.
Status write_atomically_named(const std::filesystem::path& target, ByteView bytes, const TemporaryNameSource& names);

// The temporary file of one call: the target with its extension replaced by
// "tmp-" and the 16 lowercase hexadecimal digits of fresh random bytes
// (appended when it has none).
std::filesystem::path temporary_path(const std::filesystem::path& target,
                                     const TemporaryNameBytes& random);

// Removes what writes of `targets` left behind when the process died before
// the rename: regular files beside a target named like its temporary_path.
// Nothing else is touched; a file that cannot be removed is left (it is only
// an orphan). Call it only while no writer runs, that is under the data
// directory lock before anything is written.
void remove_leftover_temporaries(const std::vector<std::filesystem::path>& targets);

}  // namespace ozra::adapters::consensus_local_state

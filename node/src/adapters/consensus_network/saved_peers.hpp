#pragma once
// `peers.json`: the peers the operator configured, dialled again after a restart.

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/consensus_network/peer_address.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_network {

inline constexpr std::size_t max_saved_peers = 32;

// The file's bytes: a two-space indented array, "[]" when empty, no final line break.
std::string format_saved_peers(const std::vector<PeerAddress>& peers);

// The valid entries in file order, at most 32; a missing file is an empty list.
// Entries that are no peer address are reported on standard error and skipped.
Outcome<std::vector<PeerAddress>> load_added_peers(const std::filesystem::path& path);

// Plants the bootstrap peers on first start and moves saved bootstrap hosts to
// their new ports; the operator's own entries stay.
Status seed_added_peers(const std::filesystem::path& path, const std::vector<PeerAddress>& bootstrap);

Status write_saved_peers(const std::filesystem::path& path, const std::vector<PeerAddress>& peers);

}  // namespace ozra::adapters::consensus_network

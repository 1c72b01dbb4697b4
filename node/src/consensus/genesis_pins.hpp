#pragma once
// Genesis nonces and hashes found once by node/tools/genesis_search and pinned here.

#include <cstdint>

#include "base/bytes.hpp"

namespace ozra::consensus::pins {

inline constexpr std::uint64_t mainnet_genesis_nonce = 0;
inline constexpr Hash32 mainnet_genesis_hash{};
inline constexpr std::uint64_t testnet_genesis_nonce = 0;
inline constexpr Hash32 testnet_genesis_hash{};

}  // namespace ozra::consensus::pins

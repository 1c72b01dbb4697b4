#pragma once
// Genesis nonces and hashes found once by node/tools/genesis_search and pinned
// here. They follow from the network records, the consensus tags and the
// bootstrap key (consensus/bootstrap.hpp); a change to any of them needs a new
// search and new pins.

#include <cstdint>

#include "base/bytes.hpp"

namespace ozra::consensus::pins {

// ozra-mainnet-candidate: hash 0000002c773ee793d23679a569399c797d0a1d507ed0b03dc7bbdf6c0b1c5cb1
inline constexpr std::uint64_t mainnet_genesis_nonce = 94360031;
inline constexpr Hash32 mainnet_genesis_hash{0x00, 0x00, 0x00, 0x2c, 0x77, 0x3e, 0xe7, 0x93, 0xd2, 0x36, 0x79,
                                             0xa5, 0x69, 0x39, 0x9c, 0x79, 0x7d, 0x0a, 0x1d, 0x50, 0x7e, 0xd0,
                                             0xb0, 0x3d, 0xc7, 0xbb, 0xdf, 0x6c, 0x0b, 0x1c, 0x5c, 0xb1};

// ozra-testnet: hash 000000225910a7f36baa9b2a9c2748cc8777545aa664a2604ce8aaa2e711e89c
inline constexpr std::uint64_t testnet_genesis_nonce = 55260057;
inline constexpr Hash32 testnet_genesis_hash{0x00, 0x00, 0x00, 0x22, 0x59, 0x10, 0xa7, 0xf3, 0x6b, 0xaa, 0x9b,
                                             0x2a, 0x9c, 0x27, 0x48, 0xcc, 0x87, 0x77, 0x54, 0x5a, 0xa6, 0x64,
                                             0xa2, 0x60, 0x4c, 0xe8, 0xaa, 0xa2, 0xe7, 0x11, 0xe8, 0x9c};

}  // namespace ozra::consensus::pins

#pragma once
// The bootstrap key: the Ed25519 seed whose public key owns the genesis
// payout.
//
// This seed is public by design. Every node holds the same value so that any
// node can spend the genesis payout into the chain's first Ledger ticket and
// start the lottery; the payout is 1 OZRA and can buy nothing but that first
// ticket, which the first miner's node takes. Changing the seed changes the
// genesis block of both networks (their pinned nonces and hashes) and so
// forks every existing chain.

#include "base/bytes.hpp"

namespace ozra::consensus {

inline constexpr Hash32 BOOTSTRAP_TICKET_SEED{0x24, 0x8a, 0x0b, 0x13, 0x95, 0x07, 0xd1, 0x45, 0x91, 0x82, 0xa6,
                                              0xe4, 0x1b, 0x0d, 0x59, 0x09, 0x0f, 0x2a, 0x8f, 0x12, 0x47, 0xc3,
                                              0x71, 0x7e, 0x98, 0x3c, 0x4e, 0xbd, 0x86, 0x63, 0x29, 0xc8};

// The Ed25519 public key of BOOTSTRAP_TICKET_SEED, derived once per process.
const Hash32& bootstrap_public_key();

}  // namespace ozra::consensus

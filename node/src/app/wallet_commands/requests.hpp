#pragma once
// What callers ask the wallet to build beyond plain transfers: a mining
// ticket, and which way an HTLC output is spent.

#include <cstdint>
#include <variant>

#include "base/bytes.hpp"

namespace ozra::app::wallet_commands {

struct TicketRequest {
    Hash32 mining_public_key{};
    Hash32 lottery_seed{};
    std::uint64_t budget = 0;
    std::uint64_t duration = 0;
    std::uint64_t fee = 0;
};

struct HtlcClaim {
    Hash32 preimage{};
};
struct HtlcRefund {};
using HtlcSpendBranch = std::variant<HtlcClaim, HtlcRefund>;

// What a submission reports: the id of the admitted entry and its fee.
struct Submitted {
    Hash32 id{};
    std::uint64_t fee = 0;
};

}  // namespace ozra::app::wallet_commands

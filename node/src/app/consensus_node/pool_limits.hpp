#pragma once
// The bounds of the node's pools. The node always runs with the defaults;
// tests shrink the counts to reach them with the fixture chain's few outputs.

#include <cstddef>
#include <cstdint>

namespace ozra::app::consensus_node {

inline constexpr std::uint64_t kMaxTransactionBytes = 523'768;
inline constexpr std::uint64_t kMaxTicketBytes = 15'864;
inline constexpr std::uint64_t kTemplateTicketBudget = 15'872;

struct PoolLimits {
    std::size_t max_transactions = 10'000;
    std::uint64_t max_transaction_pool_bytes = 33'554'432;
    std::size_t max_tickets = 4'096;
    std::size_t max_candidates = 256;
};

}  // namespace ozra::app::consensus_node

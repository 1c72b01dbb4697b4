#pragma once
// `mempool.json`: the pending Ledger transactions, mining tickets and signed
// Ledger candidates that survive a restart. Entries are not validated here;
// the node re-admits them through its normal checks.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "consensus/types.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_local_state {

inline constexpr std::uint64_t MEMPOOL_FILE_LIMIT = 67'108'864;

struct MempoolSnapshot {
    std::vector<consensus::Transaction> transactions;
    std::vector<consensus::TicketTransaction> tickets;
    std::vector<consensus::Sidecar> candidates;

    friend bool operator==(const MempoolSnapshot&, const MempoolSnapshot&) = default;
};

const json::Record<MempoolSnapshot>& json_record(const MempoolSnapshot*);

// Replaces the file atomically with the snapshot as one compact JSON object.
// A text above MEMPOOL_FILE_LIMIT is refused ("{path} exceeds {limit} bytes")
// and the file keeps its content.
Status save_mempool(const std::filesystem::path& path, const MempoolSnapshot& snapshot);
// An empty snapshot when the file does not exist.
Outcome<MempoolSnapshot> load_mempool(const std::filesystem::path& path);

}  // namespace ozra::adapters::consensus_local_state

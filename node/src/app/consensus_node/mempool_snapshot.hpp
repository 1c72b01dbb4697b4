#pragma once
// What `mempool.json` receives from the node. The pools are copied under the
// node mutex; fitting the copy to the file's read limit and writing it happen
// after the mutex is released. A full pool written as JSON is larger than the
// 64 MiB that a restart reads, so the writer leaves entries out until the file
// fits: the signed candidates first (they serve one slot and are signed
// again), then the transactions and tickets paying least per byte.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_local_state/mempool_file.hpp"
#include "app/consensus_node/eviction.hpp"
#include "app/consensus_node/node_state.hpp"
#include "base/error.hpp"

namespace ozra::app::consensus_node {

// The ranking of one saved transaction or ticket.
struct SavedEntryRank {
    Hash32 id{};
    EntryFee fee;
};

// The pools in their orders, with the rank of each transaction and ticket
// (aligned with the snapshot's lists).
struct PendingEntries {
    adapters::consensus_local_state::MempoolSnapshot snapshot;
    std::vector<SavedEntryRank> transaction_ranks;
    std::vector<SavedEntryRank> ticket_ranks;
};

// Copies every pending entry; runs under the node mutex.
PendingEntries copy_pending_entries(const NodeState& node);

// Leaves entries out of the snapshot until its compact JSON is at most `limit`
// bytes: candidates from the end of the pool order, then transactions and
// tickets by ascending fee per byte, the greater id first among equals. The
// number of entries left out.
std::size_t fit_snapshot(PendingEntries& entries, std::uint64_t limit);

struct SavedMempool {
    std::size_t saved = 0;
    std::size_t left_out = 0;
};

// Fits the entries to the read limit of `mempool.json` and replaces the file.
// Runs without the node mutex.
Outcome<SavedMempool> write_pending_entries(const std::filesystem::path& path, PendingEntries entries);

// What a restore from `mempool.json` came to.
struct RestoredMempool {
    std::size_t admitted = 0;
    std::size_t saved = 0;  // entries in the snapshot
};

// Offers a loaded snapshot to the node; runs under the node mutex.
RestoredMempool restore_snapshot(NodeState& node, adapters::consensus_local_state::MempoolSnapshot snapshot);

// "mempool: restored {admitted} of {saved} saved entries"; none for an empty snapshot.
std::optional<std::string> restore_line(const RestoredMempool& restored);

}  // namespace ozra::app::consensus_node

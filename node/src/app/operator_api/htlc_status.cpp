/*
 * Finds out what became of one transaction output and writes the answer as JSON. The pool and the
 * unspent outputs of the tip are searched by htlc_status_outside_blocks, and a single block by
 * spend_in_block. htlc_scan_start limits how far back a search through blocks goes, and
 * NodeHtlcAccess supplies blocks by height or the places of those whose bodies are no longer in
 * memory.
 */
#include "app/operator_api/htlc_status.hpp"

#include <time.h>

#include "base/hex.hpp"
#include "json/writer.hpp"

namespace ozra::app::operator_api {

using consensus::OutPoint;
using consensus::Witness;

namespace {

// Writes both keys for each kind of witness, so a reader always finds "preimage"; it is null
// unless the branch is a claim. The caller must have an object open.
void write_spend(json::Writer& w, const Witness& witness) {
    w.key("branch");
    switch (witness.kind()) {
    case 1:
        w.string("claim");
        w.key("preimage");
        w.string(hex(std::get<Witness::HtlcClaim>(witness.value).preimage));
        // Returns past the shared null below, which would otherwise write "preimage" a second
        // time.
        return;
    case 2:
        w.string("refund");
        break;
    default:
        w.string("key");
        break;
    }
    w.key("preimage");
    w.null();
}

void write_output(json::Writer& w, const consensus::Output& output) {
    w.key("owner");
    w.string(hex(output.owner));
    w.key("value");
    w.unsigned_integer(output.value);
}

}  // namespace

std::string htlc_status_json(const HtlcStatus& status) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("status");
    // The branch taken decides which fields follow "status". The last one takes whatever the
    // others do not name, so an alternative added to the variant needs a branch of its own.
    std::visit(
        [&w](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, HtlcUnspent>) {
                w.string("unspent");
                write_output(w, s.output);
            } else if constexpr (std::is_same_v<S, HtlcLockPending>) {
                w.string("lock_pending");
                write_output(w, s.output);
            } else if constexpr (std::is_same_v<S, HtlcPendingSpend>) {
                w.string("pending");
                w.key("transaction_id");
                w.string(hex(s.transaction_id));
                write_spend(w, s.witness);
            } else if constexpr (std::is_same_v<S, HtlcConfirmedSpend>) {
                w.string("spent");
                w.key("transaction_id");
                w.string(hex(s.transaction_id));
                w.key("heartbeat_height");
                w.unsigned_integer(s.height);
                write_spend(w, s.witness);
            } else {
                w.string("not_found");
            }
        },
        status);
    w.end_object();
    return out;
}

// Counts only time the calling thread spent running, not waiting, so a difference makes sense only
// between two readings on the same thread.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The later of the window's start and from_height. With a window of 100, tip 250 and from_height 0
// give 150, and from_height 200 gives 200. A from_height above the tip comes back unchanged.
std::uint64_t htlc_scan_start(std::uint64_t tip_height, std::uint64_t from_height) {
    // The comparison comes first because the unsigned subtraction would wrap round for a tip lower
    // than the window.
    const std::uint64_t window_start = tip_height < HTLC_SCAN_WINDOW ? 0 : tip_height - HTLC_SCAN_WINDOW;
    return std::max(window_start, from_height);
}

// The order of the checks matters: an output with a spend waiting in the pool can still be unspent
// at the tip, so the pool's inputs are searched first. That also reports a spend as pending when
// the transaction that creates the output is itself still in the pool. An empty result says
// nothing about spends in blocks.
std::optional<HtlcStatus> htlc_status_outside_blocks(const consensus_node::NodeState& node, const OutPoint& outpoint) {
    // The pool is a map by id: the pending transactions in the order of their ids.
    for (const auto& [id, tx] : node.transaction_pool()) {
        for (const consensus::Input& input : tx.inputs) {
            if (input.previous_output == outpoint) return HtlcPendingSpend{id, input.witness};
        }
    }
    if (const consensus::Output* output = node.tip_state().utxos.find(outpoint)) return HtlcUnspent{*output};
    const auto& pool = node.transaction_pool();
    // The index must lie within the outputs: with two outputs, 0 and 1 match and 2 gives no
    // result.
    if (const auto it = pool.find(outpoint.transaction_id);
        it != pool.end() && it->second.outputs.size() > outpoint.output_index) {
        return HtlcLockPending{it->second.outputs[outpoint.output_index]};
    }
    return std::nullopt;
}

std::optional<HtlcConfirmedSpend> spend_in_block(const consensus::HeartbeatBlock& block, const OutPoint& outpoint) {
    // A block without its sidecar gives the same empty result as one that holds no such spend.
    if (!block.sidecar) return std::nullopt;
    for (const consensus::Transaction& tx : block.sidecar->transactions) {
        for (const consensus::Input& input : tx.inputs) {
            if (input.previous_output == outpoint)
                return HtlcConfirmedSpend{input.witness, consensus::transaction_id(tx), block.header.height};
        }
    }
    return std::nullopt;
}

// The height must be below the number of canonical hashes, as it is used as an index unchecked.
consensus::BlockRef NodeHtlcAccess::block_at(const consensus_node::NodeState& node, std::uint64_t height) {
    const consensus_node::CanonicalHashes hashes = node.canonical_hashes();
    return node.chain().block((*hashes)[height]);
}

// Takes the heights from low to high, both included, in rising order. Blocks with a body in memory
// are left out, so the places can have gaps and each one's height must be read from the place
// itself.
node_tasks::PlacedBlocks NodeHtlcAccess::let_go(const consensus_node::NodeState& node, std::uint64_t high,
                                                std::uint64_t low) {
    const consensus_node::CanonicalHashes hashes = node.canonical_hashes();
    node_tasks::PlacedBlocks placed;
    placed.stored = node.chain().stored_blocks();
    // The second bound cuts the range at the end of the chain: with 10 hashes, low 7 and high 12
    // visit 7, 8 and 9.
    for (std::uint64_t h = low; h <= high && h < hashes->size(); ++h) {
        const consensus::IndexedBlock* entry = node.chain().indexed((*hashes)[h]);
        // The null body makes read_blocks fetch the block from the store.
        if (entry != nullptr && !entry->body) placed.places.push_back(consensus::BlockPlace{(*hashes)[h], h, nullptr});
    }
    return placed;
}

}  // namespace ozra::app::operator_api

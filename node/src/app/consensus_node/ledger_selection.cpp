/*
 * Builds the Ledger part of a candidate in up to two passes over one ranking. The first pass
 * tracks spent outpoints itself and calls the joint check once at its end; the second runs only
 * when that check rejects the result, and calls it for each transaction it tries. Both put a batch
 * in id order before checking it, so the batch that passed is the one returned. The NodeState
 * method at the end supplies its own tip and pool.
 */
#include "app/consensus_node/ledger_selection.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "app/consensus_node/node_state.hpp"
#include "base/checked_math.hpp"
#include "base/line_writer.hpp"
#include "consensus/hashing.hpp"
#include "consensus/ledger_batch.hpp"

namespace ozra::app::consensus_node {

using consensus::Transaction;

namespace {

// Points into the caller's pool map, so the pool must stay unchanged while a ranking is in use;
// transactions are copied only by in_id_order.
struct Ranked {
    Hash32 id{};
    const Transaction* transaction = nullptr;
    std::uint64_t fee = 0;
    std::uint64_t size = 0;  // canonical length with witnesses
};

// Takes the pointers by value, so sorting them by id leaves the caller's own list in the order it
// was chosen.
std::vector<Transaction> in_id_order(std::vector<const Ranked*> chosen) {
    std::sort(chosen.begin(), chosen.end(), [](const Ranked* a, const Ranked* b) { return a->id < b->id; });
    std::vector<Transaction> out;
    out.reserve(chosen.size());
    for (const Ranked* r : chosen) out.push_back(*r->transaction);
    return out;
}

}  // namespace

std::vector<Transaction> select_ledger_batch(const consensus::ConsensusState& tip,
                                             const std::map<Hash32, Transaction>& pool, std::uint64_t lottery_height,
                                             const LedgerBatchCheck& check) {
    std::vector<Ranked> ranked;
    for (const auto& [id, transaction] : pool) {
        const auto fee = check(tip, std::span<const Transaction>(&transaction, 1), lottery_height);
        if (!fee) continue;
        ranked.push_back(Ranked{id, &transaction, *fee, transaction.canonical(true).size()});
    }
    // The total fee ranks, not the fee per byte: a 1000-byte transaction paying 50 comes before a
    // 100-byte one paying 40. The id settles ties, so equal pools give equal batches.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.fee != b.fee) return a.fee > b.fee;
        return a.id < b.id;
    });

    std::vector<const Ranked*> chosen;
    // The count starts at 4 and each transaction adds 4 to its own length: lengths of 300 and 200
    // give 4 + 304 + 204 = 512.
    std::uint64_t size = 4;
    std::uint64_t fees = 0;
    std::set<consensus::OutPoint> spent;
    for (const Ranked& r : ranked) {
        const auto total = ozra::checked_add(fees, r.fee);
        // Skips instead of stopping, because a smaller transaction further down may still fit.
        // With size at 523,700, one of 72 bytes just fits and one of 73 does not.
        if (!total || size + 4 + r.size > CANDIDATE_TRANSACTION_BUDGET) continue;
        const bool conflicts = std::any_of(r.transaction->inputs.begin(), r.transaction->inputs.end(),
                                           [&](const consensus::Input& in) { return spent.contains(in.previous_output); });
        if (conflicts) continue;
        chosen.push_back(&r);
        fees = *total;
        size += 4 + r.size;
        for (const consensus::Input& in : r.transaction->inputs) spent.insert(in.previous_output);
    }
    std::vector<Transaction> batch = in_id_order(chosen);
    if (check(tip, batch, lottery_height)) return batch;

    print_error_line("warning: a template of independent mempool objects failed validation; selecting one by one");
    std::vector<const Ranked*> kept;
    batch.clear();
    size = 4;
    // Walks the whole ranking again, including what the first pass skipped, and leaves conflicts
    // to the check. A rejected trial leaves kept, batch and size as they were.
    for (const Ranked& r : ranked) {
        if (size + 4 + r.size > CANDIDATE_TRANSACTION_BUDGET) continue;
        std::vector<const Ranked*> trial = kept;
        trial.push_back(&r);
        std::vector<Transaction> trial_batch = in_id_order(trial);
        if (!check(tip, trial_batch, lottery_height)) continue;
        kept = std::move(trial);
        batch = std::move(trial_batch);
        size += 4 + r.size;
    }
    return batch;
}

std::vector<Transaction> NodeState::select_ledger_transactions(std::uint64_t lottery_height) const {
    return select_ledger_batch(tip_state(), transaction_pool(), lottery_height, consensus::check_pending_ledger_batch);
}

}  // namespace ozra::app::consensus_node

// The read phase of a projection pass. It runs under the node lock, so it only
// reads: the stored rows to find where the active chain and the store part,
// and the chain to compute every row above that point.

#include <limits>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "adapters/consensus_ui_store/columns.hpp"
#include "adapters/consensus_ui_store/figures.hpp"
#include "adapters/consensus_ui_store/writer_session.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "base/checked_math.hpp"
#include "base/fatal.hpp"
#include "base/hex.hpp"
#include "consensus/active_chain_walk.hpp"
#include "consensus/chain.hpp"
#include "consensus/checked.hpp"
#include "consensus/lottery.hpp"
#include "consensus/transition.hpp"
#include "consensus/transition_payouts.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using consensus::Chain;
using consensus::ConsensusError;
using consensus::ConsensusState;
using consensus::HeartbeatBlock;
using consensus::StateHandle;
using consensus::TransitionResult;

const ConsensusState& tip_state(const Chain& chain) {
    auto found = chain.retained_states().find(chain.tip_hash());
    if (found == chain.retained_states().end()) internal_fault("active tip is always indexed");
    return found->second;
}

Unexpected<Error> overflow(const char* message) {
    return Unexpected{Error(ConsensusError::arithmetic()).context(message)};
}

Outcome<std::optional<std::uint64_t>> find_common_height(Statements& statements, const Chain& chain,
                                                         std::uint64_t tip_height) {
    sqlite::Statement& statement = *OZRA_TRY_CONTEXT(
        statements.prepare(
            "SELECT height, block_hash FROM consensus_ui_heartbeats WHERE height <= ?1 ORDER BY height DESC"),
        "preparing projection ancestor query");
    OZRA_TRY_CONTEXT(statement.bind_u64_capped(1, tip_height), "querying projection ancestor");
    consensus::ActiveChainWalk walk(chain);
    while (OZRA_TRY_CONTEXT(statement.step(), "reading projection ancestor")) {
        const std::uint64_t height = OZRA_TRY_CONTEXT(statement.column_u64(0), "reading projection ancestor");
        const std::string hash = OZRA_TRY_CONTEXT(statement.column_text(1), "reading projection ancestor");
        // Stored hashes are compared as text, byte for byte: an uppercase one never matches.
        const Hash32* active = walk.at(height);
        if (active && hex(*active) == hash) return std::optional<std::uint64_t>{height};
    }
    return std::optional<std::uint64_t>{};
}

// Running totals carried from one row to the next.
struct Prefix {
    std::uint64_t chain_bytes = 0;
    std::uint64_t ledger_transactions = 0;
    std::optional<std::uint64_t> previous_timestamp;
};

Outcome<Prefix> read_prefix(Statements& statements, std::uint64_t common_height) {
    auto read = [&]() -> Outcome<Prefix> {
        sqlite::Statement& statement = *OZRA_TRY(statements.prepare(
            "SELECT chain_bytes, cumulative_ledger_transactions, timestamp FROM consensus_ui_heartbeats "
            "WHERE height = ?1"));
        OZRA_TRY(statement.bind_u64(1, common_height));
        if (!OZRA_TRY(statement.step())) return fail("query returned no rows");
        Prefix prefix;
        prefix.chain_bytes = OZRA_TRY(statement.column_u64(0));
        prefix.ledger_transactions = OZRA_TRY(statement.column_u64(1));
        prefix.previous_timestamp = OZRA_TRY(statement.column_u64(2));
        return prefix;
    };
    return OZRA_TRY_CONTEXT(read(), "reading projection prefix");
}

struct ActiveTickets {
    std::uint64_t count = 0;
    std::uint64_t weight = 0;
};

// The tickets that play in the lottery at `height`, each with its slot weight there.
Outcome<ActiveTickets> active_tickets_at(const ConsensusState& state, std::uint64_t height) {
    ActiveTickets active;
    for (const auto& [id, ticket] : state.tracked_tickets) {
        const auto slot = consensus::lottery_slot(ticket, height);
        if (!slot) continue;
        if (!add_into(active.count, 1)) return overflow("active ticket count overflow");
        if (!add_into(active.weight, slot->weight)) return overflow("active ticket weight overflow");
    }
    return active;
}

std::optional<std::string> ledger_miner_key(const HeartbeatBlock& block, const ConsensusState* parent) {
    if (!block.sidecar || !parent) return std::nullopt;
    const auto* ticket = parent->tracked_tickets.find(block.sidecar->header.ticket_id);
    if (!ticket) return std::nullopt;
    return hex(ticket->mining_public_key);
}

struct Rewards {
    std::uint64_t heartbeat = 0;
    std::uint64_t ledger = 0;
};

Outcome<Rewards> block_rewards(const HeartbeatBlock& block, const TransitionResult* applied) {
    if (!applied) return Rewards{};
    const auto& breakdown = applied->breakdown;
    auto amount = consensus::checked_add(breakdown.miner_transaction_fees, breakdown.ticket_inclusion_fees);
    if (amount) amount = consensus::checked_add(*amount, breakdown.ticket_expenditure);
    if (!amount) return Unexpected{Error(amount.error()).context("Heartbeat reward overflow")};
    const auto ledger = checked_add(breakdown.ledger_subsidy, breakdown.winner_transaction_fees);

    auto outputs =
        consensus::heartbeat_payout_outputs(block.header.miner_public_key, block.header.reward_split, *amount);
    if (!outputs) return Unexpected{Error(outputs.error()).context("splitting the Heartbeat reward")};
    Rewards rewards;
    // The miner's own output is the remainder after the split, placed after every share.
    if (!outputs->empty() && outputs->back().first == block.header.reward_split.size()) {
        rewards.heartbeat = outputs->back().second.value;
    }
    if (!ledger) return fail("Ledger reward overflow");
    rewards.ledger = *ledger;
    return rewards;
}

// One projected block: its parent's state (none for genesis), its own state,
// and the one transition that gave its amounts (none for genesis).
struct AppliedBlock {
    const HeartbeatBlock& block;
    Hash32 hash;
    const ConsensusState* parent;
    const ConsensusState& state;
    const TransitionResult* transition;
};

Outcome<ProjectionRow> project_block(const AppliedBlock& applied, Prefix& prefix) {
    const HeartbeatBlock& block = applied.block;
    const ConsensusState& state = applied.state;
    const auto& header = block.header;
    const std::uint64_t height = header.height;
    ProjectionRow row;
    row.height = height;
    row.ledger_miner_public_key = ledger_miner_key(block, applied.parent);

    const Rewards rewards = OZRA_TRY(block_rewards(block, applied.transition));
    row.heartbeat_reward = rewards.heartbeat;
    row.ledger_reward = rewards.ledger;

    row.ledger_transaction_count = block.sidecar ? block.sidecar->transactions.size() : 0;
    if (!add_into(prefix.ledger_transactions, row.ledger_transaction_count)) {
        return fail("cumulative Ledger transaction count overflow");
    }
    row.cumulative_ledger_transactions = prefix.ledger_transactions;

    for (const auto& ticket : block.tickets) {
        if (!add_into(row.ticket_budget, ticket.budget)) return fail("ticket budget overflow");
    }

    row.heartbeat_bytes = block.canonical_size();
    if ((block.sidecar && !add_into(row.heartbeat_bytes, block.sidecar->canonical_size())) ||
        !add_into(prefix.chain_bytes, row.heartbeat_bytes)) {
        return fail("chain byte size overflow");
    }
    row.chain_bytes = prefix.chain_bytes;

    const ActiveTickets active = OZRA_TRY(active_tickets_at(state, height));
    row.active_tickets = active.count;
    row.ticket_weight = active.weight;

    auto view = consensus_http::explorer_records::block_detail_view(block, applied.parent, applied.transition);
    if (!view) return Unexpected{Error(view.error()).context("building detail of Heartbeat " + std::to_string(height))};
    row.tickets.reserve(view->tickets.size());
    for (const auto& ticket : view->tickets) {
        row.tickets.push_back(ProjectedTicket{ticket.id, ticket.mining_public_key, ticket.budget, ticket.fee.value_or(0)});
    }
    row.detail_json = consensus_http::explorer_records::block_detail_json(*view);

    row.block_hash = hex(applied.hash);
    if (header.parent) row.parent_hash = hex(*header.parent);
    row.timestamp = header.timestamp;
    row.miner_public_key = hex(header.miner_public_key);
    row.target = hex(header.target);
    row.ticket_count = block.tickets.size();
    row.has_ledger_block = block.sidecar.has_value();
    if (prefix.previous_timestamp) {
        row.interval_seconds =
            header.timestamp > *prefix.previous_timestamp ? header.timestamp - *prefix.previous_timestamp : 0;
    }
    row.minted = state.minted;
    row.utxos = state.utxos.size();
    row.tracked_tickets = state.tracked_tickets.size();
    row.ledger_blocks = state.ledger_blocks;
    prefix.previous_timestamp = header.timestamp;
    return row;
}

// The state after a block of the active chain and the block's transition on
// its parent's state, run once: a state the chain still holds is borrowed
// with the transition that indexing the block computed (run again for the
// amounts alone where the chain rebuilt the state without it); otherwise the
// checked application of the block yields both.
struct ChildState {
    StateHandle state;
    TransitionResult transition;
};

Outcome<ChildState> child_state(const Chain& chain, const ConsensusState& parent, const HeartbeatBlock& block,
                                const Hash32& hash) {
    const std::uint64_t height = block.header.height;
    if (auto held = chain.retained_states().find(hash); held != chain.retained_states().end()) {
        if (const TransitionResult* kept = chain.applied(hash)) {
            return ChildState{StateHandle::borrowed(held->second), *kept};
        }
        auto applied = consensus::transition(parent, block);
        if (!applied) {
            return Unexpected{
                Error(applied.error()).context("calculating rewards of Heartbeat " + std::to_string(height))};
        }
        return ChildState{StateHandle::borrowed(held->second), std::move(applied).value()};
    }
    // Every block of the active chain passed every check when this node took
    // it; walking the whole state for the root and the supply again would make
    // a rebuilt store cost the outputs times the blocks.
    auto applied = consensus::reapply_accepted_block_keeping_result(parent, block);
    if (!applied) {
        return Unexpected{Error(applied.error()).context("reading state for Heartbeat " + std::to_string(height))};
    }
    StateHandle state = StateHandle::owned(std::move(applied->state));
    return ChildState{std::move(state), std::move(applied).value()};
}

}  // namespace

Outcome<ProjectionBatch> ConsensusUiStore::prepare_projection(const Chain& chain, ProjectionBound bound,
                                                              std::optional<StateHandle>* carried) const {
    ProjectionBatch batch;
    Prefix prefix;
    auto read = [&](sqlite::Connection& connection, Statements& statements) -> Status {
        // Both reads see one snapshot; the transaction is never committed.
        auto snapshot = OZRA_TRY_CONTEXT(sqlite::Transaction::begin(connection), "starting UI projection read");
        batch.common_height = OZRA_TRY(find_common_height(statements, chain, tip_state(chain).height));
        if (batch.common_height) prefix = OZRA_TRY(read_prefix(statements, *batch.common_height));
        // Ends the reads before the snapshot does.
        statements.finish();
        return {};
    };
    OZRA_TRY(writer_->run(path_, read));

    std::optional<StateHandle> parent;
    std::size_t detail_bytes = 0;
    for (const auto& [hash, entry] : chain.canonical_entries_after(batch.common_height)) {
        if (!batch.rows.empty() && (batch.rows.size() >= bound.rows || detail_bytes >= bound.detail_bytes)) {
            batch.reaches_tip = false;
            break;
        }
        // A block the chain let go comes back from the chain store, which can
        // fail like any read (a file replaced under the node, a disk error):
        // the pass fails and the next one tries again.
        const consensus::BlockRef block = chain.block(hash);
        if (!block) return fail("reading back Heartbeat " + std::to_string(entry->height) + " from the chain store");
        std::optional<StateHandle> state;
        std::optional<TransitionResult> transition;
        if (!parent && !block->header.parent) {
            state = chain.state(hash);
            if (!state) return fail("reading state for Heartbeat " + std::to_string(block->header.height));
        } else {
            if (!parent && carried && *carried && (*carried)->get().block_hash == *block->header.parent) {
                parent = std::move(*carried);
            }
            if (!parent) {
                parent = chain.state(*block->header.parent);
                if (!parent) return fail("reading state of parent " + hex(*block->header.parent));
            }
            ChildState child = OZRA_TRY(child_state(chain, parent->get(), *block, hash));
            state = std::move(child.state);
            transition = std::move(child.transition);
        }

        const AppliedBlock applied{*block, hash, parent ? &parent->get() : nullptr, state->get(),
                                   transition ? &*transition : nullptr};
        batch.rows.push_back(OZRA_TRY(project_block(applied, prefix)));
        detail_bytes += batch.rows.back().detail_json.size();
        parent = std::move(state);
    }

    if (carried) {
        carried->reset();
        if (!batch.reaches_tip) *carried = std::move(parent);
    }
    const ConsensusState& tip = tip_state(chain);
    batch.status = ProjectionStatus{hex(tip.block_hash), tip.height,           tip.ledger_blocks,
                                    tip.minted,          tip.tracked_tickets.size(), tip.utxos.size()};
    return batch;
}

Status ConsensusUiStore::project(const Chain& chain, ProjectionBound bound) const {
    std::optional<StateHandle> carried;
    for (;;) {
        auto batch = OZRA_TRY(prepare_projection(chain, bound, &carried));
        OZRA_TRY(apply_projection(batch));
        if (batch.reaches_tip) return {};
    }
}

}  // namespace ozra::adapters::consensus_ui_store

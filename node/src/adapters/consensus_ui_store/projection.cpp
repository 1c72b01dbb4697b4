// The read phase of a projection pass. It runs under the node lock, so it only
// reads: the stored rows to find where the active chain and the store part,
// and the chain to compute every row above that point.

#include <limits>

#include "adapters/consensus_http/views/block_detail.hpp"
#include "adapters/consensus_http/views/block_detail_json.hpp"
#include "adapters/consensus_ui_store/columns.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "base/fatal.hpp"
#include "base/hex.hpp"
#include "consensus/chain.hpp"
#include "consensus/transition.hpp"
#include "consensus/transition_payouts.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

using consensus::Chain;
using consensus::ConsensusError;
using consensus::ConsensusState;
using consensus::HeartbeatBlock;
using consensus::StateHandle;

// A ticket becomes active this many Heartbeats after the block that included it.
constexpr std::uint64_t TICKET_ACTIVATION_DELAY = 6;

const ConsensusState& tip_state(const Chain& chain) {
    auto found = chain.retained_states().find(chain.tip_hash());
    if (found == chain.retained_states().end()) internal_fault("active tip is always indexed");
    return found->second;
}

Unexpected<Error> overflow(const char* message) {
    return Unexpected{Error(ConsensusError::arithmetic()).context(message)};
}

// Walks from the active tip down the parent links towards a stored row's
// height. Rows arrive newest first, so one walk serves them all: the ancestor
// at a lower height lies further along the same path.
class AncestorWalk {
public:
    explicit AncestorWalk(const Chain& chain) : chain_(chain), current_(chain.tip_hash()) {}

    bool matches(std::uint64_t height, std::string_view stored_hash) {
        while (!broken_) {
            auto found = chain_.block_index().find(current_);
            if (found == chain_.block_index().end()) break;
            const auto& header = found->second.header;
            if (header.height == height) return hex(current_) == stored_hash;
            if (header.height < height) return false;  // a gap in the path: try a lower row
            if (!header.parent) break;
            current_ = *header.parent;
        }
        broken_ = true;
        return false;
    }

private:
    const Chain& chain_;
    Hash32 current_;
    bool broken_ = false;
};

Outcome<std::optional<std::uint64_t>> find_common_height(sqlite::Connection& connection, const Chain& chain,
                                                         std::uint64_t tip_height) {
    auto statement = OZRA_TRY_CONTEXT(
        connection.prepare(
            "SELECT height, block_hash FROM consensus_ui_heartbeats WHERE height <= ?1 ORDER BY height DESC"),
        "preparing projection ancestor query");
    OZRA_TRY_CONTEXT(statement.bind_u64_capped(1, tip_height), "querying projection ancestor");
    AncestorWalk walk(chain);
    while (OZRA_TRY_CONTEXT(statement.step(), "reading projection ancestor")) {
        const std::uint64_t height = OZRA_TRY_CONTEXT(statement.column_u64(0), "reading projection ancestor");
        const std::string hash = OZRA_TRY_CONTEXT(statement.column_text(1), "reading projection ancestor");
        if (walk.matches(height, hash)) return std::optional<std::uint64_t>{height};
    }
    return std::optional<std::uint64_t>{};
}

// Running totals carried from one row to the next.
struct Prefix {
    std::uint64_t chain_bytes = 0;
    std::uint64_t ledger_transactions = 0;
    std::optional<std::uint64_t> previous_timestamp;
};

Outcome<Prefix> read_prefix(sqlite::Connection& connection, std::uint64_t common_height) {
    auto read = [&]() -> Outcome<Prefix> {
        auto statement = OZRA_TRY(connection.prepare(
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

// Tickets that play in the lottery at `height`: from six Heartbeats after
// their block for `duration` Heartbeats, each weighing its per-slot budget.
Outcome<ActiveTickets> active_tickets_at(const ConsensusState& state, std::uint64_t height) {
    ActiveTickets active;
    for (const auto& [id, ticket] : state.tracked_tickets) {
        const std::uint64_t start = ticket.start_height;
        if (start > std::numeric_limits<std::uint64_t>::max() - TICKET_ACTIVATION_DELAY) continue;
        if (start + TICKET_ACTIVATION_DELAY > height) continue;
        const std::uint64_t age = height - start - TICKET_ACTIVATION_DELAY;
        if (age >= ticket.duration) continue;
        if (__builtin_add_overflow(active.count, 1, &active.count)) return overflow("active ticket count overflow");
        const std::uint64_t slot_weight = ticket.budget / ticket.duration + (age < ticket.budget % ticket.duration);
        if (__builtin_add_overflow(active.weight, slot_weight, &active.weight)) {
            return overflow("active ticket weight overflow");
        }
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

Outcome<Rewards> block_rewards(const HeartbeatBlock& block, const ConsensusState* parent) {
    if (!parent) return Rewards{};
    const std::uint64_t height = block.header.height;
    auto applied = consensus::transition(*parent, block);
    if (!applied) {
        return Unexpected{Error(applied.error()).context("calculating rewards of Heartbeat " + std::to_string(height))};
    }
    const auto& breakdown = applied->breakdown;
    std::uint64_t amount = 0;
    if (__builtin_add_overflow(breakdown.miner_transaction_fees, breakdown.ticket_inclusion_fees, &amount) ||
        __builtin_add_overflow(amount, breakdown.ticket_expenditure, &amount)) {
        return overflow("Heartbeat reward overflow");
    }
    std::uint64_t ledger = 0;
    const bool ledger_overflow =
        __builtin_add_overflow(breakdown.ledger_subsidy, breakdown.winner_transaction_fees, &ledger);

    auto outputs =
        consensus::heartbeat_payout_outputs(block.header.miner_public_key, block.header.reward_split, amount);
    if (!outputs) return Unexpected{Error(outputs.error()).context("splitting the Heartbeat reward")};
    Rewards rewards;
    // The miner's own output is the remainder after the split, placed after every share.
    if (!outputs->empty() && outputs->back().first == block.header.reward_split.size()) {
        rewards.heartbeat = outputs->back().second.value;
    }
    if (ledger_overflow) return fail("Ledger reward overflow");
    rewards.ledger = ledger;
    return rewards;
}

Outcome<ProjectionRow> project_block(const HeartbeatBlock& block, const Hash32& block_hash,
                                     const ConsensusState* parent, const ConsensusState& state, Prefix& prefix) {
    const auto& header = block.header;
    const std::uint64_t height = header.height;
    ProjectionRow row;
    row.height = height;
    row.ledger_miner_public_key = ledger_miner_key(block, parent);

    const Rewards rewards = OZRA_TRY(block_rewards(block, parent));
    row.heartbeat_reward = rewards.heartbeat;
    row.ledger_reward = rewards.ledger;

    row.ledger_transaction_count = block.sidecar ? block.sidecar->transactions.size() : 0;
    if (__builtin_add_overflow(prefix.ledger_transactions, row.ledger_transaction_count, &prefix.ledger_transactions)) {
        return fail("cumulative Ledger transaction count overflow");
    }
    row.cumulative_ledger_transactions = prefix.ledger_transactions;

    for (const auto& ticket : block.tickets) {
        if (__builtin_add_overflow(row.ticket_budget, ticket.budget, &row.ticket_budget)) {
            return fail("ticket budget overflow");
        }
    }

    row.heartbeat_bytes = block.canonical_size();
    if ((block.sidecar &&
         __builtin_add_overflow(row.heartbeat_bytes, block.sidecar->canonical_size(), &row.heartbeat_bytes)) ||
        __builtin_add_overflow(prefix.chain_bytes, row.heartbeat_bytes, &prefix.chain_bytes)) {
        return fail("chain byte size overflow");
    }
    row.chain_bytes = prefix.chain_bytes;

    const ActiveTickets active = OZRA_TRY(active_tickets_at(state, height));
    row.active_tickets = active.count;
    row.ticket_weight = active.weight;

    auto view = consensus_http::views::block_detail_view(block, parent);
    if (!view) return Unexpected{Error(view.error()).context("building detail of Heartbeat " + std::to_string(height))};
    row.tickets.reserve(view->tickets.size());
    for (const auto& ticket : view->tickets) {
        row.tickets.push_back(ProjectedTicket{ticket.id, ticket.mining_public_key, ticket.budget, ticket.fee.value_or(0)});
    }
    row.detail_json = consensus_http::views::block_detail_json(*view);

    row.block_hash = hex(block_hash);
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

}  // namespace

Outcome<ProjectionBatch> ConsensusUiStore::prepare_projection(const Chain& chain) const {
    auto connection = OZRA_TRY(connect());
    // Both reads see one snapshot; the transaction is never committed.
    auto snapshot = OZRA_TRY_CONTEXT(sqlite::Transaction::begin(connection), "starting UI projection read");
    const std::uint64_t tip_height = tip_state(chain).height;

    ProjectionBatch batch;
    batch.common_height = OZRA_TRY(find_common_height(connection, chain, tip_height));
    Prefix prefix;
    if (batch.common_height) prefix = OZRA_TRY(read_prefix(connection, *batch.common_height));

    std::optional<StateHandle> parent;
    bool first = true;
    for (const HeartbeatBlock* block : chain.canonical_blocks_after(batch.common_height)) {
        const Hash32 hash = block->header.hash();
        std::optional<StateHandle> state;
        if (first && !block->header.parent) {
            state = chain.state(hash);
        } else {
            if (first) {
                parent = chain.state(*block->header.parent);
                if (!parent) return fail("reading state of parent " + hex(*block->header.parent));
            }
            state = chain.child_state(parent->get(), *block);
        }
        first = false;
        if (!state) return fail("reading state for Heartbeat " + std::to_string(block->header.height));

        const ConsensusState* parent_state = parent ? &parent->get() : nullptr;
        batch.rows.push_back(OZRA_TRY(project_block(*block, hash, parent_state, state->get(), prefix)));
        parent = std::move(state);
    }

    const ConsensusState& tip = tip_state(chain);
    batch.status = ProjectionStatus{hex(tip.block_hash), tip.height,           tip.ledger_blocks,
                                    tip.minted,          tip.tracked_tickets.size(), tip.utxos.size()};
    return batch;
}

Status ConsensusUiStore::project(const Chain& chain) const {
    auto batch = OZRA_TRY(prepare_projection(chain));
    return apply_projection(batch);
}

}  // namespace ozra::adapters::consensus_ui_store

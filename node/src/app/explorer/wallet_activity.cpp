/*
 * Derives a wallet's history rows from transactions, tickets and block rewards. A transaction is
 * reduced to one net figure, what the wallet's addresses receive against what they spend. Inputs
 * only point at earlier outputs, so their values are looked up in a map of known values and then
 * in a state's unspent outputs. Pending entries and confirmed blocks go through the same two row
 * builders; pending ones pass no height or timestamp.
 */
#include "app/explorer/wallet_activity.hpp"

#include "base/checked_math.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::explorer {

namespace {

// The known values win over the state, since they may hold outputs created earlier in the same
// block. An empty result means the value is unknown, which the caller must keep apart from a value
// of 0.
std::optional<std::uint64_t> spent_value(const consensus::OutPoint& outpoint, const consensus::ConsensusState* state,
                                         const InputValues& known) {
    if (const auto it = known.find(outpoint); it != known.end()) return it->second;
    if (state == nullptr) return std::nullopt;
    const consensus::Output* output = state->utxos.find(outpoint);
    if (output == nullptr) return std::nullopt;
    return output->value;
}

WalletActivityItem row(std::string_view kind, std::string id, std::optional<std::uint64_t> height,
                       std::optional<std::uint64_t> timestamp, std::uint64_t amount,
                       std::optional<std::string> counterparty) {
    return WalletActivityItem{std::string(kind), std::move(id), height, timestamp, amount, std::move(counterparty)};
}

}  // namespace

// Sums the wallet's inputs and outputs, then reports the difference. With 100 spent, 30 paid to a
// stranger and 69 returned, the row is "sent" with 31, so the amount includes the 1 that went to
// no output.
std::optional<WalletActivityItem> transaction_activity(const AddressSet& addresses, const consensus::Transaction& tx,
                                                       const consensus::ConsensusState* state,
                                                       const InputValues& known,
                                                       std::optional<std::uint64_t> height,
                                                       std::optional<std::uint64_t> timestamp) {
    std::uint64_t spent = 0;
    std::optional<Hash32> foreign_input;
    for (const consensus::Input& input : tx.inputs) {
        const Hash32 address = input.condition.address();
        if (!addresses.contains(address)) {
            // Only the first address outside the wallet is kept, as the possible counterparty. The
            // loop goes on, because later inputs may still be the wallet's.
            if (!foreign_input) foreign_input = address;
            continue;
        }
        const std::optional<std::uint64_t> value = spent_value(input.previous_output, state, known);
        // One unknown value drops the whole row: a partial sum would understate the spending and
        // could even turn "sent" into "received".
        if (!value || !add_into(spent, *value)) return std::nullopt;
    }
    std::uint64_t received = 0;
    std::optional<Hash32> foreign_output;
    for (const consensus::Output& output : tx.outputs) {
        if (!addresses.contains(output.owner)) {
            if (!foreign_output) foreign_output = output.owner;
            continue;
        }
        if (!add_into(received, output.value)) return std::nullopt;
    }
    if (spent == 0 && received == 0) return std::nullopt;

    std::string id = hex(consensus::transaction_id(tx));
    // Comparing before subtracting keeps the unsigned difference from wrapping. Spent 40 and
    // received 100 gives "received" with 60, and the counterparty is taken from the inputs, where
    // the money came from.
    if (received > spent) {
        return row(activity_kinds::RECEIVED, std::move(id), height, timestamp, received - spent,
                   foreign_input ? std::optional<std::string>(hex(*foreign_input)) : std::nullopt);
    }
    if (received < spent) {
        return row(activity_kinds::SENT, std::move(id), height, timestamp, spent - received,
                   foreign_output ? std::optional<std::string>(hex(*foreign_output)) : std::nullopt);
    }
    // Reached only when both sums are equal. A transfer to oneself that spends 100 and gets back
    // 99 is a "sent" row of 1 instead, without a counterparty if every output is the wallet's.
    return row(activity_kinds::SELF, std::move(id), height, timestamp, 0, std::nullopt);
}

// Inputs carry a public key, so it is turned into an address before the lookup. The first match
// returns, giving at most one row per ticket, with the ticket's full budget as the amount.
std::optional<WalletActivityItem> ticket_activity(const AddressSet& addresses,
                                                  const consensus::TicketTransaction& ticket,
                                                  std::optional<std::uint64_t> height,
                                                  std::optional<std::uint64_t> timestamp) {
    for (const consensus::TicketInput& input : ticket.inputs) {
        if (addresses.contains(consensus::key_address(input.public_key)))
            return row(activity_kinds::TICKET, hex(ticket.id()), height, timestamp, ticket.budget, std::nullopt);
    }
    return std::nullopt;
}

std::vector<WalletActivityItem> pending_wallet_activity(
    const AddressSet& addresses, const consensus::ConsensusState& tip,
    const std::map<Hash32, consensus::Transaction>& transactions,
    const std::map<Hash32, consensus::TicketTransaction>& tickets) {
    // Empty, so pending inputs are valued from the tip's unspent outputs alone. A wallet input
    // that is not among them leaves its transaction without a row.
    static const InputValues no_values;
    std::vector<WalletActivityItem> out;
    for (const auto& [id, tx] : transactions) {
        if (auto item = transaction_activity(addresses, tx, &tip, no_values, std::nullopt, std::nullopt))
            out.push_back(std::move(*item));
    }
    for (const auto& [id, ticket] : tickets) {
        if (auto item = ticket_activity(addresses, ticket, std::nullopt, std::nullopt)) out.push_back(std::move(*item));
    }
    return out;
}

// With 101 hashes for heights 0 to 100, a bound of 50 starts at height 49 and a bound of 102 falls
// back to the tip. The bound is exclusive, so passing a page's next_before_height back does not
// repeat its oldest block.
std::optional<Hash32> page_start(const Hash32& tip_hash, const std::vector<Hash32>& canonical,
                                 std::optional<std::uint64_t> before_height) {
    if (!before_height) return tip_hash;
    // Nothing lies below height 0, and the subtraction that follows would wrap.
    if (*before_height == 0) return std::nullopt;
    const std::uint64_t height = *before_height - 1;
    if (height < canonical.size()) return canonical[height];
    return tip_hash;
}

namespace detail {

void append_block_rows(std::vector<WalletActivityItem>& out, const consensus::HeartbeatBlock& block,
                       const Hash32& hash, const consensus::ConsensusState* parent_state,
                       const WalletRewardsByBlock& rewards, const InputValuesByBlock& input_values,
                       const AddressSet& addresses) {
    const std::uint64_t height = block.header.height;
    const std::uint64_t timestamp = block.header.timestamp;
    // Rewards and input values are both looked up by the hash's hex text, which also serves as the
    // id of the reward rows. A block with both rewards gives two rows with one id, told apart by
    // their kind.
    const std::string key = hex(hash);
    if (const auto it = rewards.find(key); it != rewards.end()) {
        if (it->second.heartbeat_reward != 0)
            out.push_back(row(activity_kinds::HEARTBEAT_REWARD, key, height, timestamp, it->second.heartbeat_reward,
                              std::nullopt));
        if (it->second.ledger_reward != 0)
            out.push_back(
                row(activity_kinds::LEDGER_REWARD, key, height, timestamp, it->second.ledger_reward, std::nullopt));
    }
    if (block.sidecar && !block.sidecar->transactions.empty()) {
        InputValues values;
        // Copied because the loop below adds entries, while the page's map is const and shared by
        // the blocks of the walk.
        if (const auto it = input_values.find(key); it != input_values.end()) values = it->second;
        for (const consensus::Transaction& tx : block.sidecar->transactions) {
            if (auto item = transaction_activity(addresses, tx, parent_state, values, height, timestamp))
                out.push_back(std::move(*item));
            // A later transaction of the block may spend these outputs.
            const Hash32 id = consensus::transaction_id(tx);
            // Done for each transaction, with or without a row, since the parent state lacks
            // outputs made in this block. If the first pays 50 at index 0, a second one spending
            // that output finds 50 here.
            for (std::size_t i = 0; i < tx.outputs.size(); ++i)
                values[consensus::OutPoint{id, static_cast<std::uint32_t>(i)}] = tx.outputs[i].value;
        }
    }
    // Tickets sit outside the sidecar, so a block without one can still give ticket rows.
    for (const consensus::TicketTransaction& ticket : block.tickets) {
        if (auto item = ticket_activity(addresses, ticket, height, timestamp)) out.push_back(std::move(*item));
    }
}

}  // namespace detail

}  // namespace ozra::app::explorer

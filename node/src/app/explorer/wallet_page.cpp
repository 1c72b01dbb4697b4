/*
 * Turns stored block detail texts into two maps keyed by block hash: reward-split credits, added
 * to the caller's map, and the values of spent outputs, built fresh. The two functions share no
 * state and parse the texts themselves, so they can run in either order. A text that fails to
 * parse contributes nothing and doesn't stop the rest.
 */
#include "app/explorer/wallet_page.hpp"

#include <limits>

#include "app/explorer/block_detail_reader.hpp"
#include "base/checked_math.hpp"
#include "base/hex.hpp"

namespace ozra::app::explorer {

namespace views = adapters::consensus_http::explorer_records;

namespace {

constexpr unsigned __int128 BASIS_POINTS_WHOLE = 10'000;

void collect(InputValues& values, const std::vector<views::BlockInputView>& inputs) {
    for (const views::BlockInputView& input : inputs) {
        if (!input.value) continue;
        const std::optional<Hash32> id = hash_from_hex(input.transaction_id);
        if (!id) continue;
        values[consensus::OutPoint{*id, input.output_index}] = *input.value;
    }
}

}  // namespace

void add_split_rewards(WalletRewardsByBlock& rewards, const std::vector<std::string>& detail_texts,
                       const AddressSet& addresses) {
    for (const std::string& text : detail_texts) {
        auto detail = parse_block_detail(text);
        if (!detail) continue;
        const std::uint64_t total = detail->rewards.heartbeat.total;
        std::uint64_t credit = 0;
        for (const views::RewardShareView& share : detail->reward_split) {
            const std::optional<Hash32> address = hash_from_hex(share.address);
            if (!address || !addresses.contains(*address)) continue;
            // Widening the total first keeps the product from overflowing 64 bits. The division
            // drops the remainder: a total of 999 at 2,500 basis points gives 249.
            const unsigned __int128 part =
                static_cast<unsigned __int128>(total) * share.basis_points / BASIS_POINTS_WHOLE;
            if (part > std::numeric_limits<std::uint64_t>::max()) continue;
            credit = saturating_add(credit, static_cast<std::uint64_t>(part));
        }
        // operator[] below would create an entry, so a block with no credit must leave before it.
        if (credit == 0) continue;
        WalletRewards& entry = rewards[detail->block_hash];
        entry.heartbeat_reward = saturating_add(entry.heartbeat_reward, credit);
    }
}

InputValuesByBlock projected_input_values(const std::vector<std::string>& detail_texts) {
    InputValuesByBlock out;
    for (const std::string& text : detail_texts) {
        auto detail = parse_block_detail(text);
        if (!detail) continue;
        InputValues values;
        if (detail->ledger)
            for (const views::LedgerTransactionView& tx : detail->ledger->transactions) collect(values, tx.inputs);
        for (const views::TicketPurchaseView& ticket : detail->tickets) collect(values, ticket.inputs);
        // Stored even when empty, so a readable block still has a key. A later text with the same
        // hash replaces the earlier map.
        out[detail->block_hash] = std::move(values);
    }
    return out;
}

}  // namespace ozra::app::explorer

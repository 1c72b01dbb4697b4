#pragma once
// A wallet's history as rows: transfers, ticket purchases and rewards that
// touch a set of addresses, from the mempool and from the active chain. Run
// under the node lock; the stored page (wallet_page.hpp) is read before it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/explorer/wallet_page.hpp"
#include "base/bytes.hpp"
#include "consensus/chain.hpp"
#include "consensus/types.hpp"

namespace ozra::app::explorer {

namespace activity_kinds {
inline constexpr std::string_view SENT = "sent";
inline constexpr std::string_view RECEIVED = "received";
inline constexpr std::string_view SELF = "self";
inline constexpr std::string_view TICKET = "ticket";
inline constexpr std::string_view HEARTBEAT_REWARD = "heartbeat_reward";
inline constexpr std::string_view LEDGER_REWARD = "ledger_reward";
}  // namespace activity_kinds

// Most blocks one page walks.
inline constexpr std::size_t ACTIVITY_PAGE_BLOCKS = 200;

struct WalletActivityItem {
    std::string kind;
    std::string id;
    // Both absent for pending rows.
    std::optional<std::uint64_t> heartbeat_height;
    std::optional<std::uint64_t> timestamp;
    std::uint64_t amount = 0;
    std::optional<std::string> counterparty;

    friend bool operator==(const WalletActivityItem&, const WalletActivityItem&) = default;
};

// "sent", "received" or "self" for a transfer that spends from or pays to the
// set; none when it touches neither, or when a wallet input's value is known
// neither to `known` nor to `state` (null: no state), or a sum overflows.
std::optional<WalletActivityItem> transaction_activity(const AddressSet& addresses, const consensus::Transaction& tx,
                                                       const consensus::ConsensusState* state,
                                                       const InputValues& known,
                                                       std::optional<std::uint64_t> height,
                                                       std::optional<std::uint64_t> timestamp);

// A "ticket" row when one of the ticket's inputs is signed by a key of the set.
std::optional<WalletActivityItem> ticket_activity(const AddressSet& addresses,
                                                  const consensus::TicketTransaction& ticket,
                                                  std::optional<std::uint64_t> height,
                                                  std::optional<std::uint64_t> timestamp);

// The mempool's rows: transfers valued on the tip state (ascending id), then tickets (ascending id).
std::vector<WalletActivityItem> pending_wallet_activity(
    const AddressSet& addresses, const consensus::ConsensusState& tip,
    const std::map<Hash32, consensus::Transaction>& transactions,
    const std::map<Hash32, consensus::TicketTransaction>& tickets);

// Where a page below `before_height` starts: the tip when absent or above
// the tip, nothing for 0, else the active block at before_height - 1.
// `canonical` lists the active chain's hashes by height.
std::optional<Hash32> page_start(const Hash32& tip_hash, const std::vector<Hash32>& canonical,
                                 std::optional<std::uint64_t> before_height);

struct ConfirmedActivity {
    // Newest block first.
    std::vector<WalletActivityItem> items;
    std::uint64_t scanned = 0;
    // The height of the oldest block walked, when that block has a parent.
    std::optional<std::uint64_t> next_before_height;

    friend bool operator==(const ConfirmedActivity&, const ConfirmedActivity&) = default;
};

namespace detail {
// One walked block's rows: its rewards, then its transfers valued from the
// page and the parent state (null: not in memory), then its tickets.
void append_block_rows(std::vector<WalletActivityItem>& out, const consensus::HeartbeatBlock& block,
                       const Hash32& hash, const consensus::ConsensusState* parent_state,
                       const WalletRewardsByBlock& rewards, const InputValuesByBlock& input_values,
                       const AddressSet& addresses);
}  // namespace detail

// Walks at most `limit` blocks from `start` through parent links. A block's
// spent values come from the page first, then from its parent's state when
// the chain holds that state in memory (`retained_states`); an archived
// state is never replayed. Blocks is consensus::Chain, or any index that
// offers block(hash) and retained_states() alike.
template <class Blocks>
ConfirmedActivity confirmed_wallet_activity(const Blocks& chain, const WalletRewardsByBlock& rewards,
                                            const InputValuesByBlock& input_values, const AddressSet& addresses,
                                            const std::optional<Hash32>& start, std::size_t limit) {
    ConfirmedActivity out;
    std::optional<Hash32> cursor = start;
    std::optional<std::pair<std::uint64_t, bool>> oldest;  // height, has a parent
    while (cursor && out.scanned < limit) {
        const auto block = chain.block(*cursor);
        if (block == nullptr) break;
        oldest.emplace(block->header.height, block->header.parent.has_value());
        ++out.scanned;
        const consensus::ConsensusState* parent_state = nullptr;
        if (block->header.parent) {
            const auto& retained = chain.retained_states();
            if (const auto it = retained.find(*block->header.parent); it != retained.end()) parent_state = &it->second;
        }
        detail::append_block_rows(out.items, *block, *cursor, parent_state, rewards, input_values, addresses);
        cursor = block->header.parent;
    }
    if (oldest && oldest->second) out.next_before_height = oldest->first;
    return out;
}

}  // namespace ozra::app::explorer

#pragma once
// The unlocked wallet's own pages: its outputs a page at a time, its
// history, and its mining totals over a window.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapters/consensus_ui_store/records.hpp"
#include "app/explorer/view_records.hpp"
#include "app/explorer/wallet_activity.hpp"
#include "base/bytes.hpp"
#include "consensus/types.hpp"
#include "json/writer.hpp"

namespace ozra::app::explorer {

inline constexpr std::uint64_t DEFAULT_UTXO_PAGE = 200;
inline constexpr std::uint64_t LARGEST_UTXO_PAGE = 1'000;

using OwnedOutput = std::pair<consensus::OutPoint, consensus::Output>;

void sort_for_spending(std::vector<OwnedOutput>& outputs);

// Every output the addresses own on the tip, in the order the coin selection
// spends them: value descending, then transaction id, then output index.
template <class LockedNode>
std::vector<OwnedOutput> wallet_outputs(LockedNode& node, std::span<const Hash32> addresses_ascending) {
    std::vector<OwnedOutput> outputs;
    for (const Hash32& address : addresses_ascending) {
        auto owned = node.owned_outputs(address);
        outputs.insert(outputs.end(), std::make_move_iterator(owned.begin()), std::make_move_iterator(owned.end()));
    }
    sort_for_spending(outputs);
    return outputs;
}

struct WalletUtxosPage {
    std::uint64_t total = 0;
    std::vector<PublicWalletUtxo> utxos;
    std::optional<std::uint64_t> next_offset;

    friend bool operator==(const WalletUtxosPage&, const WalletUtxosPage&) = default;
};

// The page from `offset`; a limit of 0 counts as 1, one above 1,000 as 1,000.
WalletUtxosPage utxo_page(const std::vector<OwnedOutput>& sorted, const std::set<consensus::OutPoint>& reserved,
                          std::uint64_t offset, std::uint64_t limit);

struct WalletUtxosView {
    Hash32 public_key{};
    Hash32 tip_hash{};
    WalletUtxosPage page;
};

struct WalletActivityView {
    Hash32 public_key{};
    Hash32 tip_hash{};
    std::vector<WalletActivityItem> pending;
    ConfirmedActivity confirmed;
};

struct WalletMiningSummaryView {
    Hash32 public_key{};
    PublicStatsWindow window = DEFAULT_STATS_WINDOW;
    adapters::consensus_ui_store::UiMiningSummary summary;
};

void json_write(json::Writer& w, const WalletUtxosView& view);
void json_write(json::Writer& w, const WalletActivityView& view);
void json_write(json::Writer& w, const WalletMiningSummaryView& view);

}  // namespace ozra::app::explorer

#pragma once
// What one page of a wallet's history takes from the stored block details:
// reward-split credits and the values of the outputs the page's blocks spend.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/consensus_ui_store/records.hpp"
#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::app::explorer {

using AddressSet = std::set<Hash32>;
using adapters::consensus_ui_store::WalletRewards;
using adapters::consensus_ui_store::WalletRewardsByBlock;
using InputValues = std::map<consensus::OutPoint, std::uint64_t>;
// Keyed by the block hash as lowercase hexadecimal text.
using InputValuesByBlock = std::map<std::string, InputValues>;

struct ProjectedWalletPage {
    WalletRewardsByBlock rewards;
    InputValuesByBlock input_values;

    friend bool operator==(const ProjectedWalletPage&, const ProjectedWalletPage&) = default;
};

// Credits each readable detail's reward-split shares paid to `addresses` to
// the Heartbeat amount of its block, creating the entry when it has none.
// Unreadable texts and malformed addresses are skipped.
void add_split_rewards(WalletRewardsByBlock& rewards, const std::vector<std::string>& detail_texts,
                       const AddressSet& addresses);

// Per readable detail, the recorded values of the outputs its Ledger
// transactions and tickets spend. Unreadable texts, inputs without a value
// and inputs whose transaction id is not 64 hex digits are skipped.
InputValuesByBlock projected_input_values(const std::vector<std::string>& detail_texts);

}  // namespace ozra::app::explorer

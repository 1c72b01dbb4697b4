#pragma once
// The public wallet view of one address and the summaries of up to 64: what
// is read under the node mutex, and the JSON answers written after it.
//
// Under the mutex the readers collect raw values only (outpoints, ids,
// amounts); hexadecimal text and JSON are produced once the mutex is released.

#include <concepts>
#include <cstdint>
#include <map>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/public_api/pending_spenders.hpp"
#include "app/public_api/wallet_funds.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::public_api {

inline constexpr std::size_t MAX_SUMMARY_ADDRESSES = 64;

// The first six keys of both answers, read from the tip state.
struct ChainHeader {
    std::uint64_t heartbeat_height = 0;
    std::uint64_t tip_timestamp = 0;
    Hash32 tip_hash{};
    std::uint64_t ledger_blocks = 0;
};

ChainHeader chain_header(const consensus::ConsensusState& tip);

struct WalletViewData {
    ChainHeader header;
    Hash32 address{};
    bool used = false;
    AddressFunds funds;
    UtxoPage page;
    std::vector<Hash32> pending_transaction_ids;
};

struct AddressSummariesData {
    ChainHeader header;
    // Raw addresses, in request order; their hex is written after the mutex.
    std::vector<Hash32> addresses;
    std::vector<AddressFunds> funds;
    std::vector<bool> used;
    std::vector<Hash32> pending_transaction_ids;
};

// What the readers use of the node; the node state, or a synthetic stand-in
// in the benchmarks.
template <class N>
concept WalletNode = requires(N& node, const Hash32& address) {
    { node.owned_outputs(address) } -> std::same_as<std::vector<std::pair<consensus::OutPoint, consensus::Output>>>;
    { node.address_used(address) } -> std::same_as<bool>;
    { node.mempool_revision() } -> std::same_as<std::uint64_t>;
    { node.transaction_pool() } -> std::convertible_to<const std::map<Hash32, consensus::Transaction>&>;
    { node.ticket_pool() } -> std::convertible_to<const std::map<Hash32, consensus::TicketTransaction>&>;
    { node.tip_state() } -> std::convertible_to<const consensus::ConsensusState&>;
};

// Under the node mutex. "wallet balance overflow" when a sum passes 2^64 - 1.
template <WalletNode N>
Outcome<WalletViewData> read_wallet_view(N& node, PendingSpenderIndex& spenders, const Hash32& address,
                                         std::uint64_t utxo_offset) {
    WalletViewData view;
    view.address = address;
    const auto owned = node.owned_outputs(address);
    view.used = node.address_used(address);
    view.page = utxo_page(utxo_offset, owned.size());
    spenders.refresh(node.mempool_revision(), node.transaction_pool(), node.ticket_pool());
    view.funds = OZRA_TRY(address_funds(owned, spenders.reserved_from(address), view.page));
    const auto ids = spenders.transactions_spending(address);
    view.pending_transaction_ids.assign(ids.begin(), ids.end());
    view.header = chain_header(node.tip_state());
    return view;
}

template <WalletNode N>
Outcome<AddressSummariesData> read_address_summaries(N& node, PendingSpenderIndex& spenders,
                                                     std::span<const Hash32> addresses) {
    AddressSummariesData view;
    view.addresses.reserve(addresses.size());
    spenders.refresh(node.mempool_revision(), node.transaction_pool(), node.ticket_pool());
    for (const Hash32& address : addresses) {
        const auto owned = node.owned_outputs(address);
        AddressFunds funds = OZRA_TRY(address_funds(owned, spenders.reserved_from(address)));
        const bool used = node.address_used(address);
        view.addresses.push_back(address);
        view.funds.push_back(funds);
        view.used.push_back(used);
    }
    view.pending_transaction_ids = spenders.transactions_touching(addresses, false);
    view.header = chain_header(node.tip_state());
    return view;
}

// The compact JSON answers, written without the node mutex.
std::string wallet_view_json(const WalletViewData& view);
std::string address_summaries_json(const AddressSummariesData& view);

}  // namespace ozra::app::public_api

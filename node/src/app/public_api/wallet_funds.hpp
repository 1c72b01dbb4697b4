#pragma once
// The balance rule of the public wallet views, written once for the single
// address view and the address summaries: every unspent output of the address
// counts in its balance, the ones the mempool does not spend yet in its
// spendable balance, and the view keeps one page of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/explorer/view_records.hpp"
#include "base/error.hpp"
#include "consensus/types.hpp"

namespace ozra::app::public_api {

inline constexpr std::size_t UTXO_PAGE_SIZE = 1000;

// Positions [start, end) of the page among `count` outputs.
struct UtxoPage {
    std::size_t start = 0;
    std::size_t end = 0;
    // More outputs follow the page; `end` is then the next offset.
    bool truncated = false;

    friend bool operator==(const UtxoPage&, const UtxoPage&) = default;
};

UtxoPage utxo_page(std::uint64_t offset, std::size_t count);

struct AddressFunds {
    std::uint64_t balance = 0;
    std::uint64_t spendable_balance = 0;
    std::size_t utxo_count = 0;
    // Raw ids: the hex is written after the node mutex is released.
    std::vector<explorer::PublicWalletUtxo> page;
};

inline constexpr std::string_view BALANCE_OVERFLOW = "wallet balance overflow";

// Walks all of `owned` in its order; rows at positions inside `page` go to
// the page. An output is reserved when its outpoint is in `reserved`
// (ascending; the address's own reservations are enough). Walking `owned` in
// ascending order, as the node gives it, checks both lists in one merge.
// Fails with "wallet balance overflow" when either sum passes 2^64 - 1.
Outcome<AddressFunds> address_funds(std::span<const std::pair<consensus::OutPoint, consensus::Output>> owned,
                                    std::span<const consensus::OutPoint> reserved,
                                    std::optional<UtxoPage> page = std::nullopt);

}  // namespace ozra::app::public_api

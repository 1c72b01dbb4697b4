#pragma once
// The two reads that turn projected rows into the inputs of an answer: one
// block's reward breakdown, and one page of a wallet's history. Both do their
// store work on the blocking pool and take no node lock, so their results
// describe the projection, which may lag the live node by a pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/explorer/reward_breakdown.hpp"
#include "app/explorer/store_reads.hpp"
#include "app/explorer/wallet_page.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace ozra::app::explorer {

// The 503 answer of a later history page whose store read failed.
inline constexpr std::string_view HISTORY_UNAVAILABLE = "wallet history is temporarily unavailable";
// Heights per page of the stored band.
inline constexpr std::uint64_t WALLET_PAGE_HEIGHTS = 200;
// The largest value an SQLite integer holds.
inline constexpr std::uint64_t SQLITE_INTEGER_MAX = 9'223'372'036'854'775'807ULL;

// None: the block is not projected (no row or no detail), or reading failed,
// which is printed. The error text is the 500 answer: the stored detail,
// parent hash or miner key cannot be used, or the breakdown failed.
boost::asio::awaitable<Result<std::optional<BlockRewardBreakdownView>, std::string>> projected_rewards(
    ConsensusUiStore store, Hash32 block_hash);

// The rewards and spent-output values of the 200 projected heights below
// `before_height` (the top ones when absent). A failed read is printed; it
// then gives an empty page when `before_height` is absent and none (the
// 503 of HISTORY_UNAVAILABLE) when it is given.
boost::asio::awaitable<std::optional<ProjectedWalletPage>> projected_wallet_page(
    ConsensusUiStore store, std::string public_key_hex, std::optional<std::uint64_t> before_height,
    AddressSet addresses);

// The blocking task of projected_wallet_page, with the height already held
// below the SQLite limit.
Outcome<ProjectedWalletPage> read_wallet_page(const ConsensusUiStore& store, std::string_view public_key_hex,
                                              std::optional<std::uint64_t> before_height, const AddressSet& addresses);

}  // namespace ozra::app::explorer

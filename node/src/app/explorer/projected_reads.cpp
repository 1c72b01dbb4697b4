/*
 * Reads projected rows through read_store and turns them into a block's reward breakdown or a page
 * of wallet history. Each coroutine packs its inputs into a callable that read_store runs against
 * the store, then continues with the answer. A failed store read is printed and answered with a
 * fallback, while stored block data that cannot be decoded comes back as error text.
 */
#include "app/explorer/projected_reads.hpp"

#include <algorithm>

#include "adapters/consensus_http/explorer_records/hex_decode.hpp"
#include "app/explorer/block_detail_reader.hpp"
#include "base/hex.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::explorer {

namespace ui = adapters::consensus_ui_store;
namespace views = adapters::consensus_http::explorer_records;

namespace {

std::string failure_text(const BlockingTaskFailed& failed) { return "blocking task failed: " + failed.message; }

}  // namespace

// The store and the hash are taken by value because a coroutine can outlive the caller's arguments
// across its suspension.
boost::asio::awaitable<Result<std::optional<BlockRewardBreakdownView>, std::string>> projected_rewards(
    ConsensusUiStore store, Hash32 block_hash) {
    using Answer = Result<std::optional<BlockRewardBreakdownView>, std::string>;
    auto read = [hash = hex(block_hash)](const ConsensusUiStore& s) { return s.projected_block(hash); };
    auto stored = co_await read_store(std::move(store), std::move(read));
    // The answer has three layers: whether the blocking task ran, whether the store read
    // succeeded, and whether the block has a row. The first two failures are told apart only in
    // the printed cause.
    if (!stored || !*stored) {
        const std::string cause = !stored ? failure_text(stored.error()) : stored->error().chain();
        print_error_line("reading projected block failed: " + cause);
        co_return Answer(std::nullopt);
    }
    if (!**stored) co_return Answer(std::nullopt);
    const auto& [row, detail_text] = ***stored;

    auto detail = parse_block_detail(detail_text);
    if (!detail) co_return Unexpected<std::string>{detail.error().to_string()};
    std::optional<Hash32> parent;
    // A row without a parent hash is not an error here. The breakdown is still made, but without
    // outputs.
    if (row.parent_hash) {
        auto decoded = views::decode_hex_32(*row.parent_hash, "parent hash");
        if (!decoded) co_return Unexpected<std::string>{decoded.error().chain()};
        parent = *decoded;
    }
    auto miner = views::decode_hex_32(row.miner_public_key, "miner public key");
    if (!miner) co_return Unexpected<std::string>{miner.error().chain()};
    auto breakdown = reward_breakdown(*detail, parent, *miner, row.ledger_miner_address);
    if (!breakdown) co_return Unexpected<std::string>{breakdown.error().chain()};
    co_return Answer(std::move(*breakdown));
}

Outcome<ProjectedWalletPage> read_wallet_page(const ConsensusUiStore& store, std::string_view public_key_hex,
                                              std::optional<std::uint64_t> before_height, const AddressSet& addresses) {
    ProjectedWalletPage page;
    auto rows = OZRA_TRY(store.wallet_page_rows(public_key_hex, before_height, WALLET_PAGE_HEIGHTS));
    page.rewards = std::move(rows.rewards);
    // The stored rewards must be in the page before this call, which adds to them. Only the
    // rewards were moved out of the rows, so the details can still be read here and below.
    add_split_rewards(page.rewards, rows.details, addresses);
    page.input_values = projected_input_values(rows.details);
    return page;
}

boost::asio::awaitable<std::optional<ProjectedWalletPage>> projected_wallet_page(
    ConsensusUiStore store, std::string public_key_hex, std::optional<std::uint64_t> before_height,
    AddressSet addresses) {
    const bool later_page = before_height.has_value();
    // SQLite integers are signed 64-bit, so a larger height is held at the limit:
    // 18446744073709551615 becomes 9223372036854775807.
    if (before_height) before_height = std::min(*before_height, SQLITE_INTEGER_MAX);
    auto read = [key = std::move(public_key_hex), before_height, addresses = std::move(addresses)](
                    const ConsensusUiStore& s) { return read_wallet_page(s, key, before_height, addresses); };
    auto page = co_await read_store(std::move(store), std::move(read));
    if (page && *page) co_return std::move(**page);
    const std::string cause = !page ? failure_text(page.error()) : page->error().chain();
    print_error_line("reading projected wallet page failed: " + cause);
    // An empty page in the middle of a history could pass for its end, so only the first page
    // falls back to one.
    if (later_page) co_return std::nullopt;
    co_return ProjectedWalletPage{};
}

}  // namespace ozra::app::explorer

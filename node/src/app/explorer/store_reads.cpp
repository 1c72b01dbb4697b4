/*
 * Gives each store query a coroutine that ends in read_store. The arguments are packed by value
 * into a small callable, which the blocking pool later runs against a const store. Three of the
 * queries first ask the store for an answer it already shares, and go to the pool only when there
 * is none.
 */
#include "app/explorer/store_reads.hpp"

namespace ozra::app::explorer {

namespace ui = adapters::consensus_ui_store;

boost::asio::awaitable<StoreRead<std::vector<ui::UiHeartbeat>>> read_heartbeats(
    ConsensusUiStore store, std::optional<std::uint64_t> before_height, std::uint64_t limit) {
    // Captured by value because the job can outlive this coroutine: after a cancelled request the
    // task still runs on.
    auto read = [before_height, limit](const ConsensusUiStore& s) { return s.heartbeats_before(before_height, limit); };
    co_return co_await read_store(std::move(store), std::move(read));
}

boost::asio::awaitable<StoreRead<std::optional<std::string>>> read_block_detail(ConsensusUiStore store,
                                                                                std::string block_hash) {
    // The text is moved into the callable, so the job owns it and holds no reference to the
    // parameter.
    auto read = [hash = std::move(block_hash)](const ConsensusUiStore& s) { return s.block_detail(hash); };
    co_return co_await read_store(std::move(store), std::move(read));
}

boost::asio::awaitable<StoreRead<std::shared_ptr<const std::string>>> read_heartbeats_json(
    ConsensusUiStore store, std::optional<std::uint64_t> before_height, std::uint64_t limit) {
    // Asked on the coroutine itself, without a trip to the pool, and before the store is moved
    // away below.
    if (auto shared = store.shared_heartbeats_json(before_height, limit)) co_return std::move(shared);
    auto read = [before_height, limit](const ConsensusUiStore& s) { return s.heartbeats_json(before_height, limit); };
    co_return co_await read_store(std::move(store), std::move(read));
}

boost::asio::awaitable<StoreRead<std::shared_ptr<const ui::UiLeaderboards>>> read_leaderboards(
    ConsensusUiStore store, PublicStatsWindow window) {
    // Both calls must take the same three values, or the two paths would answer different
    // questions: week gives true, 10,080 and 25.
    if (auto shared = store.shared_leaderboards(window_bounded(window), window_heartbeats(window), LEADERBOARD_LENGTH))
        co_return std::move(shared);
    auto read = [window](const ConsensusUiStore& s) {
        return s.kept_leaderboards(window_bounded(window), window_heartbeats(window), LEADERBOARD_LENGTH);
    };
    co_return co_await read_store(std::move(store), std::move(read));
}

boost::asio::awaitable<StoreRead<std::vector<ui::UiMetric>>> read_metrics(ConsensusUiStore store,
                                                                          std::optional<std::uint64_t> limit) {
    auto read = [limit](const ConsensusUiStore& s) { return s.metrics(limit); };
    co_return co_await read_store(std::move(store), std::move(read));
}

boost::asio::awaitable<StoreRead<std::shared_ptr<const std::string>>> read_metrics_json(
    ConsensusUiStore store, std::optional<std::uint64_t> limit) {
    if (auto shared = store.shared_metrics_json(limit)) co_return std::move(shared);
    auto read = [limit](const ConsensusUiStore& s) { return s.metrics_json(limit); };
    co_return co_await read_store(std::move(store), std::move(read));
}

}  // namespace ozra::app::explorer

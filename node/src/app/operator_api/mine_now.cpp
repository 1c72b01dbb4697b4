#include "app/operator_api/mine_now.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/mining_policy/heartbeat_timestamp.hpp"
#include "app/runtime/blocking.hpp"
#include "base/on_exit.hpp"

namespace ozra::app::operator_api {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using consensus::HeartbeatBlock;

namespace {

using SearchResult = Outcome<std::optional<HeartbeatBlock>>;

// The search's result; none when the blocking job itself failed.
template <class Job>
asio::awaitable<std::optional<SearchResult>> search_on_pool(Job job) {
    try {
        co_return co_await runtime::run_blocking(std::move(job));
    } catch (const boost::system::system_error&) {
        throw;  // the request was aborted while it waited
    } catch (...) {
        co_return std::nullopt;
    }
}

enum class StopReason { none, abandoned, tip_moved };

}  // namespace

SecondsClock system_seconds_clock() {
    return []() -> std::optional<std::uint64_t> {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        if (since.count() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    };
}

asio::awaitable<Answer<MinedHeartbeat>> mine_now(MineNowGate& gate, MineNowRequest request) {
    std::optional<MineNowGate::Pass> pass = gate.enter();
    if (!pass) co_return refuse(409, MINE_NOW_RUNNING);
    const std::optional<std::uint64_t> clock = request.clock();
    if (!clock) co_return refuse(500, "system clock is invalid");

    auto node = co_await request.node->lock();
    auto prepared = node->prepare_next();
    const Hash32 start_tip = node->tip_state().block_hash;
    node.unlock();
    if (!prepared) co_return refuse(409, prepared.error().message());
    const auto timestamp = mining_policy::heartbeat_timestamp(prepared->parent, clock);
    if (!timestamp) co_return refuse(409, timestamp.error().message());

    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Raised however the request ends (an aborted handler too), so that the
    // workers, which share the flag, end at their next look at it.
    const OnExit stop_on_exit([stop] { stop->store(true, std::memory_order_relaxed); });
    // A counter of its own: the status view's hash rate is the miner's alone.
    auto hashes = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto job = [search = request.search, work = std::move(*prepared), timestamp = *timestamp,
                key = request.wallet->root_key().public_key(), workers = request.workers, stop, hashes]() mutable {
        return search(std::move(work), timestamp, key, workers, *stop, *hashes);
    };
    StopReason reason = StopReason::none;
    // Looks at the request and the tip until the search ends; never ends itself.
    auto supervise = [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        for (;;) {
            asio::steady_timer timer(executor, request.check_interval);
            co_await timer.async_wait(asio::use_awaitable);
            if (reason != StopReason::none) continue;
            if (request.abandoned()) {
                reason = StopReason::abandoned;
            } else {
                auto held = co_await request.node->lock();
                if (held->tip_state().block_hash != start_tip) reason = StopReason::tip_moved;
            }
            if (reason != StopReason::none) stop->store(true, std::memory_order_relaxed);
        }
    };
    auto searching = search_on_pool(std::move(job));
    auto supervising = supervise();
    const auto ended = co_await (std::move(searching) || std::move(supervising));
    const std::optional<SearchResult>& result = std::get<0>(ended);

    if (!result) co_return refuse(500, "Hash mining task failed");
    if (!*result) co_return refuse(409, MINE_NOW_STOPPED);
    const std::optional<HeartbeatBlock>& found = **result;
    if (!found) co_return refuse(409, reason == StopReason::tip_moved ? MINE_NOW_BEATEN : MINE_NOW_STOPPED);
    if (request.client_gone()) co_return refuse(409, MINE_NOW_STOPPED);

    const MinedHeartbeat mined{found->header.hash(), found->header.height};
    auto submit_node = co_await request.node->lock();
    // The clock at submission, not the block's own timestamp: a block too far
    // ahead of the node's clock is refused like any other.
    const auto submitted = submit_node->submit_block(*found, request.clock().value_or(0));
    submit_node.unlock();
    if (!submitted) co_return refuse(409, submitted.error().message());
    if (!*submitted) co_return refuse(409, MINE_NOW_BEATEN);
    co_return mined;
}

}  // namespace ozra::app::operator_api

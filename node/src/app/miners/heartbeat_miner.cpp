/*
 * Runs the Heartbeat miner as an endless coroutine of passes. A pass prepares work and a timestamp
 * from the current tip, starts the proof-of-work search as a blocking job on a task of its own,
 * and watches it until it ends. The watcher and the workers share one stop flag per pass, and the
 * job leaves its outcome in a slot that is read only after the search task has been joined. A
 * failed preparation or search is printed and followed by a pause before the next pass.
 */
#include "app/miners/heartbeat_miner.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/mining_policy/heartbeat_timestamp.hpp"
#include "app/runtime/blocking.hpp"
#include "app/runtime/task.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::miners {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using consensus::HeartbeatBlock;
using consensus_node::PreparedHeartbeat;

namespace {

using SearchResult = Outcome<std::optional<HeartbeatBlock>>;

// Where the search task leaves what the blocking job returned, or why it
// returned nothing.
struct SearchSlot {
    // Three levels: empty when the job threw, an error when the search itself failed, and an empty
    // inner optional when it ended without a block.
    std::optional<SearchResult> result;
    std::string failure;
};

// Raises the stop flag however the pass ends, abort included, so that the
// workers (which share the flag) end at their next look at it.
class StopGuard {
public:
    explicit StopGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;
    // Relaxed order is enough, as the flag carries no other data with it.
    ~StopGuard() { flag_->store(true, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct PassWork {
    PreparedHeartbeat work;
    std::uint64_t timestamp = 0;
    // The tip's hash from the same hold as the work; supervise compares later tips with it.
    Hash32 start_tip{};
};

asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

std::optional<std::uint64_t> clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives nothing, rather than wrapping to a huge unsigned number.
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The bootstrap ticket (in holds of its own), then work and timestamp in one
// hold of the node mutex.
asio::awaitable<std::optional<PassWork>> prepare_pass(const HeartbeatMiner& miner,
                                                      const wallet_commands::Wallet& wallet) {
    auto submitting = submit_bootstrap_ticket(miner.node, wallet.root_key().public_key());
    // A failed bootstrap ticket is only reported; the pass still goes on to prepare its block.
    if (auto bootstrap = co_await std::move(submitting); !bootstrap)
        print_error_line("submitting the bootstrap Ledger ticket failed: " + bootstrap.error().chain());
    auto node = co_await miner.node->lock();
    auto prepared = node->prepare_next();
    if (!prepared) {
        print_error_line("preparing Heartbeat mining work failed: " + prepared.error().chain());
        co_return std::nullopt;
    }
    const auto timestamp = mining_policy::heartbeat_timestamp(prepared->parent, clock_seconds());
    if (!timestamp) {
        print_error_line("preparing Heartbeat mining work failed: " + timestamp.error().chain());
        co_return std::nullopt;
    }
    co_return PassWork{std::move(*prepared), *timestamp, node->tip_state().block_hash};
}

template <class Job>
asio::awaitable<void> run_search(Job job, std::shared_ptr<SearchSlot> slot) {
    // Exceptions end here as text in the slot, so the task itself ends normally and
    // run_heartbeat_miner can report the cause.
    try {
        slot->result.emplace(co_await runtime::run_blocking(std::move(job)));
    } catch (const std::exception& e) {
        slot->failure = e.what();
    } catch (...) {
        slot->failure = "unknown failure";
    }
}

// Waits for the search to end, raising the stop flag once the switch is off,
// the deadline has passed or the tip has moved. A raised flag does not
// abandon the search: a block found before the workers saw it still counts.
asio::awaitable<void> supervise(const HeartbeatMiner& miner, const runtime::TaskHandle& search,
                                std::atomic<bool>& stop, const Hash32& start_tip) {
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + miner.timings.search_deadline;
    for (;;) {
        asio::steady_timer timer(executor, miner.timings.check_interval);
        // Whichever finishes first cancels the other wait. Index 0 means the search was joined,
        // the only normal way out of this loop, so the slot is final when supervise returns.
        const auto first = co_await (search.join() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 0) co_return;
        // Once the flag is up only the join matters, which also spares the node mutex further
        // holds.
        if (stop.load(std::memory_order_relaxed)) continue;
        // Tested once per interval, so the flag may go up about one interval after the deadline or
        // the switch.
        if (!miner.switches->heartbeat_enabled.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= deadline) {
            stop.store(true, std::memory_order_relaxed);
            continue;
        }
        // The tip needs the node mutex, so it is looked at only after the tests that do not.
        auto node = co_await miner.node->lock();
        const bool moved = node->tip_state().block_hash != start_tip;
        node.unlock();
        if (moved) stop.store(true, std::memory_order_relaxed);
    }
}

asio::awaitable<void> submit_found(const HeartbeatMiner& miner, const HeartbeatBlock& block) {
    auto node = co_await miner.node->lock();
    // A clock before the epoch is passed as 0. The mutex is let go before any printing.
    const auto submitted = node->submit_block(block, clock_seconds().value_or(0));
    node.unlock();
    if (!submitted) print_error_line("submitting mined Heartbeat failed: " + submitted.error().chain());
}

}  // namespace

HeartbeatSearch counted_nonce_search() {
    return [](PreparedHeartbeat work, std::uint64_t timestamp, const Hash32& miner_public_key, std::uint64_t workers,
              const std::atomic<bool>& stop, std::atomic<std::uint64_t>& hash_counter) {
        // The search consumes the work, so each pass has to prepare its own.
        return std::move(work).mine_until_counted(timestamp, miner_public_key, workers, stop, hash_counter);
    };
}

asio::awaitable<void> run_heartbeat_miner(HeartbeatMiner miner) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (!miner.switches->heartbeat_enabled.load(std::memory_order_relaxed)) {
            co_await pause(miner.timings.idle_pause);
            continue;
        }
        const std::shared_ptr<const wallet_commands::Wallet> wallet = miner.wallet();
        if (!wallet) {
            // Without a wallet the miner turns its own switch off. It then idles until the switch
            // is set again, even if a wallet appears sooner.
            miner.switches->heartbeat_enabled.store(false, std::memory_order_relaxed);
            continue;
        }
        std::optional<PassWork> pass = co_await prepare_pass(miner, *wallet);
        if (!pass) {
            co_await pause(miner.timings.failure_pause);
            continue;
        }

        // Each pass gets a new flag, since a raised one is never lowered again.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        const StopGuard guard(stop);
        // Read once per pass, so a changed worker count takes effect with the next search.
        const std::uint64_t workers = miner.switches->heartbeat_workers.load(std::memory_order_relaxed);
        // The job owns the flag and the counter with the task: an abort of
        // the task cannot free what a worker still reads.
        auto job = [search = miner.search, work = std::move(pass->work), timestamp = pass->timestamp,
                    key = wallet->root_key().public_key(), workers, stop, switches = miner.switches]() mutable {
            return search(std::move(work), timestamp, key, workers, *stop, switches->heartbeat_hashes);
        };
        auto slot = std::make_shared<SearchSlot>();
        const runtime::TaskHandle search = runtime::spawn(executor, run_search(std::move(job), slot));
        co_await supervise(miner, search, *stop, pass->start_tip);

        if (!slot->result) {
            print_error_line("Heartbeat proof-of-work task failed: " + slot->failure);
            co_await pause(miner.timings.failure_pause);
        } else if (!*slot->result) {
            print_error_line("Heartbeat proof-of-work search failed: " + slot->result->error().chain());
            co_await pause(miner.timings.failure_pause);
        } else if (const auto& found = **slot->result) {
            // Reached only with a block in hand. A search that was stopped without one falls
            // through, and the next pass begins without a pause.
            co_await submit_found(miner, *found);
        }
    }
}

}  // namespace ozra::app::miners

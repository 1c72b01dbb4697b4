/*
 * Keeps one prepared piece of work and a job per served payout address, all in a state guarded by
 * one asynchronous mutex. A refresher loop compares the node's tip with the one last worked on,
 * prepares work when it is due, builds the jobs on blocking threads and then publishes an update.
 * Sessions subscribe an address before its job can be kept, and a request that finds no prepared
 * work wakes the refresher. The state lock is held while work is prepared and jobs are built, so
 * sessions see either the old set or the new one, never a mixture.
 */
#include "app/stratum_pool/work_board.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/mining_policy/heartbeat_timestamp.hpp"
#include "app/runtime/blocking.hpp"
#include "base/siphash.hpp"
#include "consensus/network.hpp"

namespace ozra::app::stratum_pool {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::uint32_t random_u32() {
    std::uint32_t value = 0;
    fill_system_random(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
    return value;
}

std::optional<std::uint64_t> clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 yields nothing, since the cast to unsigned would turn a negative
    // count into a huge time.
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// The extranonce1 counter starts at a random value and then counts up by one per call, wrapping to
// 0 after 4294967295, so values repeat only after a full 32-bit round.
WorkBoard::WorkBoard(PoolHandle pool, node_tasks::SharedNode node, WalletKey wallet_key, PoolSettings settings)
    : pool_(std::move(pool)),
      node_(std::move(node)),
      wallet_key_(std::move(wallet_key)),
      settings_(settings),
      next_extranonce1_(random_u32()) {}

// Sends a number that grows with each call, so the refresher can tell a new request by comparing
// counts. Its caller, job, holds the state lock, which keeps the counts in order.
void WorkBoard::signal_wake() { wake_.send(wake_count_.fetch_add(1) + 1); }

asio::awaitable<void> WorkBoard::refresh_forever() {
    const auto executor = co_await asio::this_coro::executor;
    auto wake = wake_.subscribe();
    std::uint64_t wake_seen = wake.current();
    for (;;) {
        asio::steady_timer timer(executor, settings_.tip_check_interval);
        co_await (timer.async_wait(asio::use_awaitable) || wake.changed());
        // The wake count, not the race's winner, tells whether a session
        // asked: a wake-up claimed by the losing side is not lost.
        const std::uint64_t wake_now = wake.current();
        const bool woken = wake_now != wake_seen;
        wake_seen = wake_now;
        // The failure is carried out of the handlers as text because co_await is not allowed
        // inside a catch block, and the cancellation check below needs it.
        std::string failure;
        try {
            co_await refresh_pass(woken);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        if (failure.empty()) continue;
        // An abort ends the refresher; any other failure is shown and the
        // next pass comes as usual, so the listener never serves without work
        // and without a word.
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) co_return;
        pool_.set_work_error("refreshing Stratum work: " + failure);
    }
}

asio::awaitable<void> WorkBoard::refresh_pass(bool woken) {
    Hash32 tip{};
    {
        // The node lock is released at the end of this block, before the state is locked. Holding
        // it longer would reverse the board's lock order and could deadlock with a task that holds
        // the state and waits for the node.
        auto node = co_await node_->lock();
        tip = node->tip_state().block_hash;
    }
    auto state = co_await state_.lock();
    // Zero counts, left by unsubscribe or by a refused subscribe, are swept here.
    std::erase_if(state->subscribers, [](const auto& entry) { return entry.second == 0; });
    if (state->subscribers.empty()) {
        state->prepared.reset();
        state->jobs.clear();
        // Without a preparation time the next pass that finds a subscriber is due at once, however
        // recent the last work was. The current tip is kept, so new work on the same tip is not
        // marked clean.
        state->last_prepared.reset();
        co_return;
    }
    const Clock::time_point now = Clock::now();
    // Age is in whole seconds, rounded down, and stays 0 if the clock has not moved forward.
    std::int64_t age = 0;
    if (state->last_prepared && now > *state->last_prepared)
        age = std::chrono::duration_cast<std::chrono::seconds>(now - *state->last_prepared).count();
    // A wake-up counts only when no work is prepared and a full second has passed since the last
    // attempt: after a failure, a request at 0.6 s has age 0 and is passed over, while one at 1.2
    // s has age 1 and prepares again. This keeps waiting sessions from driving a failing
    // preparation on every pass.
    const bool due = !state->current_tip || *state->current_tip != tip || !state->last_prepared ||
                     age >= settings_.work_renewal_age.count() || (woken && !state->prepared && age != 0);
    if (!due) co_return;
    // Set before the attempt, so failed preparations are spaced out like successful ones.
    state->last_prepared = now;
    const std::optional<Hash32> previous = state->current_tip;

    auto prepared = co_await prepare();
    if (!prepared) {
        // The tip is recorded on failure too; otherwise it would look new on each pass and the
        // preparation would be repeated every time.
        state->current_tip = tip;
        state->prepared.reset();
        state->jobs.clear();
        pool_.set_work_error(prepared.error().chain());
        co_return;
    }
    auto work = std::make_shared<const PreparedWork>(std::move(*prepared));
    // The tip is taken from the work itself, because the node may have moved on since the tip was
    // read above.
    state->current_tip = work->heartbeat.parent.block_hash;
    std::vector<Hash32> addresses;
    for (const auto& [address, count] : state->subscribers) addresses.push_back(address);
    std::vector<SharedJob> built = co_await build_all(pool_, work, std::move(addresses));
    std::map<Hash32, SharedJob> jobs;
    std::size_t k = 0;
    // Results are matched to addresses by position. That holds because the map is walked in the
    // same order both times and the state lock keeps subscribers from changing in between. An
    // address whose template failed gets no entry.
    for (const auto& [address, count] : state->subscribers) {
        if (built[k]) jobs.emplace(address, std::move(built[k]));
        ++k;
    }
    state->jobs = std::move(jobs);
    state->prepared = std::move(work);
    // Work for the first tip ever seen is clean; a renewal on an unchanged tip is not.
    const bool clean = !previous || *previous != *state->current_tip;
    // Unlocked before the update goes out, so a session that wakes and asks for its job does not
    // have to wait for this pass.
    state.unlock();
    // Reading the last sequence and sending the next is not atomic; it relies on a single
    // refresher being the only sender.
    const WorkUpdate last = updates_.subscribe().current();
    updates_.send(WorkUpdate{last.sequence + 1, clean});
}

asio::awaitable<Outcome<PreparedWork>> WorkBoard::prepare() {
    const std::optional<Hash32> key = wallet_key_();
    if (!key) co_return fail("create the node wallet first: the pool's share is paid to it");
    // A placeholder that the block below overwrites; it is declared outside so that the node lock
    // ends before the remaining checks.
    Outcome<consensus_node::PreparedHeartbeat> heartbeat = fail("unreachable");
    {
        auto node = co_await node_->lock();
        heartbeat = node->prepare_next();
    }
    if (!heartbeat) co_return Unexpected{std::move(heartbeat).error().context("preparing pool work")};
    const std::uint64_t next = heartbeat->parent.height + 1;
    const std::uint64_t activation = consensus::chain_params().stratum_activation_height;
    // The height checked is that of the block to be mined: with activation at 100, a parent at 99
    // passes and one at 98 is refused.
    if (next < activation)
        co_return fail("Stratum mining starts at Heartbeat " + std::to_string(activation) + "; the next is " +
                       std::to_string(next));
    const auto timestamp = mining_policy::heartbeat_timestamp(heartbeat->parent, clock_seconds());
    if (!timestamp) co_return Unexpected{timestamp.error()};
    co_return PreparedWork{std::move(*heartbeat), *timestamp, *key};
}

namespace {

// The reward split of an address's job: its share after the pool's fee, or
// nothing with a fee of 10000 basis points.
std::vector<consensus::RewardShare> job_split(const PoolPreference& preference, const Hash32& address) {
    std::vector<consensus::RewardShare> split;
    // Shares are in basis points: a fee of 250 leaves the address 9750.
    if (preference.fee_basis_points < 10000)
        split.push_back({address, static_cast<std::uint16_t>(10000 - preference.fee_basis_points)});
    return split;
}

}  // namespace

asio::awaitable<std::vector<SharedJob>> WorkBoard::build_all(PoolHandle pool, std::shared_ptr<const PreparedWork> work,
                                                             std::vector<Hash32> addresses) {
    // Read once, so all jobs of the batch use the same fee even if the preference changes
    // meanwhile.
    const PoolPreference preference = pool.preference();
    std::vector<std::vector<consensus::RewardShare>> splits;
    splits.reserve(addresses.size());
    for (const Hash32& address : addresses) splits.push_back(job_split(preference, address));
    // The templates are heavy (each hashes the whole post-state) and share
    // most of their work, so they are made together on the blocking pool.
    auto make = [work, splits = std::move(splits)] {
        // hardware_concurrency may return 0 when the count is unknown, so at least one core is
        // assumed.
        const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
        return work->heartbeat.make_templates(work->timestamp, work->miner_key, splits, cores);
    };
    std::vector<Outcome<consensus::HeartbeatBlock>> blocks = co_await runtime::run_blocking(std::move(make));
    std::vector<SharedJob> jobs;
    jobs.reserve(blocks.size());
    for (auto& block : blocks) jobs.push_back(job_of(pool, std::move(block)));
    co_return jobs;
}

SharedJob WorkBoard::build(const PoolHandle& pool, const PreparedWork& work, const Hash32& address) {
    return job_of(pool, work.heartbeat.make_template(work.timestamp, work.miner_key,
                                                     job_split(pool.preference(), address)));
}

// Shared by build and build_all, so single and batched jobs report difficulty and errors alike.
SharedJob WorkBoard::job_of(const PoolHandle& pool, Outcome<consensus::HeartbeatBlock> block) {
    if (!block) {
        pool.set_work_error(block.error().chain());
        return nullptr;
    }
    auto job = std::make_shared<const Job>(Job::from_template(std::move(*block)));
    pool.set_difficulty(job->difficulty);
    pool.set_work_error(std::nullopt);
    return job;
}

asio::awaitable<SharedJob> WorkBoard::job(const Hash32& address) {
    auto state = co_await state_.lock();
    if (auto found = state->jobs.find(address); found != state->jobs.end()) co_return found->second;
    if (!state->prepared) {
        signal_wake();
        co_return nullptr;
    }
    // The closure owns its copies of the pool handle, the work and the address, so the blocking
    // thread does not reach into the board's state. The lock stays held during the build, so a
    // refresh cannot replace the work before the job is stored.
    auto make = [pool = pool_, work = state->prepared, address] { return build(pool, *work, address); };
    SharedJob built = co_await runtime::run_blocking(std::move(make));
    // Kept only for an address that sessions serve, so a session that
    // authorizes with one address after another cannot pile up templates.
    if (built) {
        const auto counted = state->subscribers.find(address);
        if (counted != state->subscribers.end() && counted->second != 0) state->jobs[address] = built;
    }
    co_return built;
}

asio::awaitable<bool> WorkBoard::subscribe(const Hash32& address) {
    auto state = co_await state_.lock();
    std::size_t served = 0;
    // Addresses with a zero count are not being served and do not use up the limit.
    for (const auto& [a, count] : state->subscribers) served += count != 0 ? 1 : 0;
    // This creates a zero entry for a new address, which stays behind if it is refused. With a
    // limit of 2 and two addresses served, a third is refused, but another session for either of
    // the two is accepted.
    std::uint64_t& count = state->subscribers[address];
    if (served < settings_.max_payout_addresses || count != 0) {
        ++count;
        co_return true;
    }
    co_return false;
}

asio::awaitable<void> WorkBoard::unsubscribe(const Hash32& address) {
    auto state = co_await state_.lock();
    const auto found = state->subscribers.find(address);
    if (found == state->subscribers.end()) co_return;
    // The guard keeps the unsigned count from wrapping when it is already zero.
    if (found->second > 0) --found->second;
    if (found->second == 0) state->jobs.erase(address);
}

asio::awaitable<std::optional<Hash32>> WorkBoard::current_tip() {
    auto state = co_await state_.lock();
    co_return state->current_tip;
}

asio::awaitable<std::size_t> WorkBoard::job_count() {
    auto state = co_await state_.lock();
    co_return state->jobs.size();
}

}  // namespace ozra::app::stratum_pool

#pragma once
// The work board: the one place where the node's next Heartbeat work becomes
// Stratum jobs. Its refresher looks at the active tip four times a second and
// prepares work once per new tip, every 30 s, or when a waiting session asks;
// it builds one job per payout address that sessions serve. Sessions count
// their address on the board, fetch its job and learn of new work through
// `updates`; they draw their ids and extranonce1 values from its counters.
//
// Lock order: the board's state, then the node mutex, then the pool's locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/consensus_node/prepared_heartbeat.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/runtime/mutex.hpp"
#include "app/runtime/watch.hpp"
#include "app/stratum_pool/job.hpp"
#include "app/stratum_pool/pool_handle.hpp"
#include "app/stratum_pool/pool_settings.hpp"
#include "base/error.hpp"

namespace ozra::app::stratum_pool {

// The node wallet's root public key, known while the wallet is locked too;
// nothing when the node has no wallet. The pool's fee is paid to it.
using WalletKey = std::function<std::optional<Hash32>()>;

struct PreparedWork {
    consensus_node::PreparedHeartbeat heartbeat;
    std::uint64_t timestamp = 0;
    Hash32 miner_key{};
};

struct WorkUpdate {
    std::uint64_t sequence = 0;
    bool clean = false;  // the work is for another tip than before
};

struct BoardState {
    std::optional<Clock::time_point> last_prepared;
    std::map<Hash32, SharedJob> jobs;             // only addresses with sessions
    std::map<Hash32, std::uint64_t> subscribers;  // zero counts wait for the refresher
    std::shared_ptr<const PreparedWork> prepared;
    std::optional<Hash32> current_tip;
};

class WorkBoard {
public:
    WorkBoard(PoolHandle pool, node_tasks::SharedNode node, WalletKey wallet_key, PoolSettings settings = {});
    WorkBoard(const WorkBoard&) = delete;
    WorkBoard& operator=(const WorkBoard&) = delete;

    // The refresher; runs until its task is aborted. A failed pass is shown in
    // the pool's work_error and the loop goes on.
    boost::asio::awaitable<void> refresh_forever();
    // One preparation: wallet key, the node's next work, the activation
    // height, the timestamp.
    boost::asio::awaitable<Outcome<PreparedWork>> prepare();
    // The job of one address; nothing when the template fails (work_error).
    // Heavy: runs on a blocking thread.
    static SharedJob build(const PoolHandle& pool, const PreparedWork& work, const Hash32& address);
    // The jobs of several addresses in their order, as build gives them one
    // by one, made together on the blocking pool.
    static boost::asio::awaitable<std::vector<SharedJob>> build_all(PoolHandle pool,
                                                                    std::shared_ptr<const PreparedWork> work,
                                                                    std::vector<Hash32> addresses);

    // The job for a session's address, built on demand; nothing while no
    // work is prepared (the refresher is asked for it).
    boost::asio::awaitable<SharedJob> job(const Hash32& address);
    // Counts one more session for the address; false when it is new and the
    // board already serves max_payout_addresses others.
    boost::asio::awaitable<bool> subscribe(const Hash32& address);
    // Counts one session less; an address left without sessions loses its job.
    boost::asio::awaitable<void> unsubscribe(const Hash32& address);
    boost::asio::awaitable<std::optional<Hash32>> current_tip();
    // The number of jobs held (for the bound on them).
    boost::asio::awaitable<std::size_t> job_count();

    runtime::WatchReceiver<WorkUpdate> updates() const { return updates_.subscribe(); }
    std::uint64_t next_session_id() { return next_session_id_.fetch_add(1); }
    std::uint32_t next_extranonce1() { return next_extranonce1_.fetch_add(1); }

    const PoolHandle& pool() const { return pool_; }
    const node_tasks::SharedNode& node() const { return node_; }
    const PoolSettings& settings() const { return settings_; }

private:
    boost::asio::awaitable<void> refresh_pass(bool woken);
    // A job from a template, or nothing; records the difficulty or the error.
    static SharedJob job_of(const PoolHandle& pool, Outcome<consensus::HeartbeatBlock> block);
    void signal_wake();

    PoolHandle pool_;
    node_tasks::SharedNode node_;
    WalletKey wallet_key_;
    PoolSettings settings_;
    runtime::WatchSender<WorkUpdate> updates_{WorkUpdate{}};
    runtime::Mutex<BoardState> state_;
    // One-permit wake-up: a signal given while the refresher is busy is seen
    // at its next wait.
    runtime::WatchSender<std::uint64_t> wake_{0};
    std::atomic<std::uint64_t> wake_count_{0};
    std::atomic<std::uint64_t> next_session_id_{1};
    std::atomic<std::uint32_t> next_extranonce1_;
};

}  // namespace ozra::app::stratum_pool

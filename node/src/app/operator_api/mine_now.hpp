#pragma once
// Mining one Heartbeat block on demand, for the operator. The search can be
// stopped: at real difficulty it may run for hours, holding its workers and
// keeping a draining server from ending, so it ends when the server drains,
// when the client goes away or when another block takes the tip (all looked
// at every 250 ms), and only one runs at a time. Its hashes are counted apart
// from the Heartbeat miner's. The found block is submitted with the clock read
// at submission, so the node's bound on future timestamps applies to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/miners/heartbeat_miner.hpp"
#include "app/node_tasks/shared_node.hpp"
#include "app/operator_api/refusal.hpp"
#include "app/wallet_commands/wallet.hpp"

namespace ozra::app::operator_api {

inline constexpr const char* MINE_NOW_RUNNING = "a mine-now search is already running";
inline constexpr const char* MINE_NOW_STOPPED = "mining prepared Heartbeat";
inline constexpr const char* MINE_NOW_BEATEN = "a competing Heartbeat reached the node first";

// Seconds since the Unix epoch; none when the clock reads before it.
using SecondsClock = std::function<std::optional<std::uint64_t>()>;
SecondsClock system_seconds_clock();

// Lets one mine-now search run at a time on a node.
class MineNowGate {
public:
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_ != nullptr) gate_->store(false, std::memory_order_release);
        }

    private:
        friend class MineNowGate;
        explicit Pass(std::atomic<bool>* gate) : gate_(gate) {}
        std::atomic<bool>* gate_;
    };

    // None while another search holds the gate.
    std::optional<Pass> enter() {
        if (running_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
        return Pass(&running_);
    }

private:
    std::atomic<bool> running_{false};
};

struct MineNowRequest {
    node_tasks::SharedNode node;
    std::shared_ptr<const wallet_commands::Wallet> wallet;
    std::uint64_t workers = 1;
    // True once the search must end for the caller's sake: the server drains
    // or the client went away.
    std::function<bool()> abandoned = [] { return false; };
    // True when the client went away: a block found then is not submitted.
    std::function<bool()> client_gone = [] { return false; };
    miners::HeartbeatSearch search = miners::counted_nonce_search();
    SecondsClock clock = system_seconds_clock();
    std::chrono::milliseconds check_interval{250};
};

struct MinedHeartbeat {
    Hash32 hash{};
    std::uint64_t height = 0;
};

// The caller has taken the unlocked wallet already.
boost::asio::awaitable<Answer<MinedHeartbeat>> mine_now(MineNowGate& gate, MineNowRequest request);

}  // namespace ozra::app::operator_api

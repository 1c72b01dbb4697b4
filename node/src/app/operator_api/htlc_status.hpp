#pragma once
// What became of one transaction output (typically an HTLC lock): its spend
// pending in the mempool, the output unspent, the lock itself pending, its
// spend confirmed within the last 80,640 Heartbeats, or none of these.
//
// The confirmed-spend search walks up to 80,641 blocks. Done in one hold of
// the node mutex it stalls blocks, miners and every handler for as long as
// the walk takes, and any page the operator opens can fire it with a plain
// GET. So the walk runs in slices with the mutex released in between; a tip
// that moved meanwhile starts it over (after three restarts it is done in one
// hold so that it ends), and the mempool and unspent outputs are read under
// the last hold, so the answer still describes one tip.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/consensus_node/node_state.hpp"
#include "app/runtime/mutex.hpp"
#include "consensus/types.hpp"

namespace ozra::app::operator_api {

inline constexpr std::uint64_t HTLC_SCAN_WINDOW = 80'640;

struct HtlcPendingSpend {
    Hash32 transaction_id{};
    consensus::Witness witness;
};
struct HtlcUnspent {
    consensus::Output output;
};
struct HtlcLockPending {
    consensus::Output output;
};
using HtlcConfirmedSpend = consensus_node::HtlcSpent;
struct HtlcNotFound {};

using HtlcStatus = std::variant<HtlcPendingSpend, HtlcUnspent, HtlcLockPending, HtlcConfirmedSpend, HtlcNotFound>;

// The compact JSON answer: "status" first, then the case's own keys.
std::string htlc_status_json(const HtlcStatus& status);

// The lowest height searched for a confirmed spend at tip height `tip_height`.
std::uint64_t htlc_scan_start(std::uint64_t tip_height, std::uint64_t from_height);

// The pending spend, the unspent output or the pending lock, tried in that
// order on the locked node; none when the output is in none of them.
std::optional<HtlcStatus> htlc_status_outside_blocks(const consensus_node::NodeState& node,
                                                     const consensus::OutPoint& outpoint);

// The first input of the block's Ledger transactions that spends the outpoint.
std::optional<HtlcConfirmedSpend> spend_in_block(const consensus::HeartbeatBlock& block,
                                                 const consensus::OutPoint& outpoint);

struct HtlcScanSettings {
    std::uint64_t slice_blocks = 1000;
    // Tip changes tolerated before the walk is done in one hold.
    unsigned restarts_before_one_hold = 3;
};

// How the mutex was used, for tests and benchmarks.
struct HtlcScanRecord {
    std::uint64_t holds = 0;
    unsigned restarts = 0;
    bool one_hold = false;
    std::chrono::nanoseconds longest_hold{0};
    // The same in the holding thread's CPU time: on a busy machine the wall
    // time of a hold also counts the moments the scheduler ran others.
    std::chrono::nanoseconds longest_hold_cpu{0};
};

// The calling thread's CPU time.
std::chrono::nanoseconds thread_cpu_time();

// The scan over anything behind a runtime mutex. `Access` tells, on the held
// value: tip_hash(v), tip_height(v), block_at(v, height) (the active chain's
// block at that height, never null for heights up to the tip) and
// outside_blocks(v, outpoint) (an optional status decided before the blocks).
template <class T, class Access>
boost::asio::awaitable<HtlcStatus> scan_htlc_status(runtime::Mutex<T>& mutex, const Access& access,
                                                    consensus::OutPoint outpoint, std::uint64_t from_height,
                                                    HtlcScanSettings settings = {}, HtlcScanRecord* record = nullptr) {
    using Clock = std::chrono::steady_clock;
    HtlcScanRecord local;
    HtlcScanRecord& rec = record != nullptr ? *record : local;
    std::chrono::nanoseconds cpu_since{0};
    auto note_hold = [&rec, &cpu_since](Clock::time_point since) {
        rec.holds += 1;
        rec.longest_hold = std::max(rec.longest_hold, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since));
        rec.longest_hold_cpu = std::max(rec.longest_hold_cpu, thread_cpu_time() - cpu_since);
    };
    // Highest to lowest; the first spend found ends the walk.
    auto walk = [&](T& value, std::uint64_t high, std::uint64_t low, std::optional<HtlcConfirmedSpend>& found) {
        for (std::uint64_t h = high + 1; h-- > low;) {
            found = spend_in_block(*access.block_at(value, h), outpoint);
            if (found) return;
        }
    };
    auto decide = [&](T& value, std::optional<HtlcConfirmedSpend> found) -> HtlcStatus {
        if (auto status = access.outside_blocks(value, outpoint)) return std::move(*status);
        if (found) return std::move(*found);
        return HtlcNotFound{};
    };

    const std::uint64_t slice = std::max<std::uint64_t>(settings.slice_blocks, 1);
    while (rec.restarts < settings.restarts_before_one_hold) {
        auto guard = co_await mutex.lock();
        auto since = Clock::now();
        cpu_since = thread_cpu_time();
        const Hash32 tip = access.tip_hash(*guard);
        const std::uint64_t height = access.tip_height(*guard);
        const std::uint64_t start = htlc_scan_start(height, from_height);
        std::optional<HtlcConfirmedSpend> found;
        bool moved = false;
        for (std::uint64_t high = height; start <= height;) {
            const std::uint64_t low = high - start + 1 > slice ? high - slice + 1 : start;
            walk(*guard, high, low, found);
            if (found || low == start) break;
            high = low - 1;
            // More to walk: let everyone else in before the next slice.
            note_hold(since);
            guard.unlock();
            guard = co_await mutex.lock();
            since = Clock::now();
            cpu_since = thread_cpu_time();
            if (access.tip_hash(*guard) != tip) {
                moved = true;
                break;
            }
        }
        if (moved) {
            note_hold(since);
            rec.restarts += 1;
            continue;
        }
        HtlcStatus status = decide(*guard, std::move(found));
        note_hold(since);
        co_return status;
    }

    rec.one_hold = true;
    auto guard = co_await mutex.lock();
    const auto since = Clock::now();
    cpu_since = thread_cpu_time();
    const std::uint64_t height = access.tip_height(*guard);
    std::optional<HtlcConfirmedSpend> found;
    const std::uint64_t start = htlc_scan_start(height, from_height);
    if (start <= height) walk(*guard, height, start, found);
    HtlcStatus status = decide(*guard, std::move(found));
    note_hold(since);
    co_return status;
}

// The access of the node itself.
struct NodeHtlcAccess {
    static Hash32 tip_hash(const consensus_node::NodeState& node) { return node.tip_state().block_hash; }
    static std::uint64_t tip_height(const consensus_node::NodeState& node) { return node.tip_state().height; }
    static consensus::BlockRef block_at(const consensus_node::NodeState& node, std::uint64_t height);
    static std::optional<HtlcStatus> outside_blocks(const consensus_node::NodeState& node,
                                                    const consensus::OutPoint& outpoint) {
        return htlc_status_outside_blocks(node, outpoint);
    }
};

}  // namespace ozra::app::operator_api

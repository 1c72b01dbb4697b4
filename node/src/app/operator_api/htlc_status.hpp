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
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/consensus_node/node_state.hpp"
#include "app/node_tasks/block_reads.hpp"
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

// An access to a chain that lets old blocks go names, with let_go(v, high,
// low), those of heights low..high it no longer holds: the scan reads them
// back from the store without the mutex before it walks those heights.
template <class Access, class T>
concept NamesLetGoBlocks = requires(const Access& access, T& value, std::uint64_t height) {
    { access.let_go(value, height, height) } -> std::same_as<node_tasks::PlacedBlocks>;
};

// The scan over anything behind a runtime mutex. `Access` tells, on the held
// value: tip_hash(v), tip_height(v), block_at(v, height) (the active chain's
// block at that height; null only when its store no longer gives it back,
// which the walk takes as a block without the spend) and outside_blocks(v,
// outpoint) (an optional status decided before the blocks); let_go(v, high,
// low) optionally (NamesLetGoBlocks).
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
    // The blocks read back for the heights walked next, by height; valid
    // while the tip is the one they were named on.
    std::map<std::uint64_t, consensus::BlockRef> read_back;
    // Highest to lowest; the first spend found ends the walk.
    auto walk = [&](T& value, std::uint64_t high, std::uint64_t low, std::optional<HtlcConfirmedSpend>& found) {
        for (std::uint64_t h = high + 1; h-- > low;) {
            if (const auto it = read_back.find(h); it != read_back.end()) {
                found = spend_in_block(*it->second, outpoint);
            } else if (const auto block = access.block_at(value, h)) {
                found = spend_in_block(*block, outpoint);
            }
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
        // The mutex taken again: a new hold, on the tip the walk began on or not.
        auto same_tip_again = [&] {
            since = Clock::now();
            cpu_since = thread_cpu_time();
            return access.tip_hash(*guard) == tip;
        };
        for (std::uint64_t high = height; start <= height;) {
            const std::uint64_t low = high - start + 1 > slice ? high - slice + 1 : start;
            read_back.clear();
            if constexpr (NamesLetGoBlocks<Access, T>) {
                node_tasks::PlacedBlocks placed = access.let_go(*guard, high, low);
                if (!placed.places.empty()) {
                    note_hold(since);
                    guard.unlock();
                    auto reading = node_tasks::read_blocks(std::move(placed));
                    std::vector<consensus::BlockRef> blocks = co_await std::move(reading);
                    for (consensus::BlockRef& block : blocks) {
                        const std::uint64_t h = block->header.height;
                        read_back.emplace(h, std::move(block));
                    }
                    guard = co_await mutex.lock();
                    if (!same_tip_again()) {
                        moved = true;
                        break;
                    }
                }
            }
            walk(*guard, high, low, found);
            if (found || low == start) break;
            high = low - 1;
            // More to walk: let everyone else in before the next slice.
            note_hold(since);
            guard.unlock();
            guard = co_await mutex.lock();
            if (!same_tip_again()) {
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
    read_back.clear();
    std::optional<runtime::MutexGuard<T>> held;
    if constexpr (NamesLetGoBlocks<Access, T>) {
        // The blocks let go are read first, without the mutex; should the tip
        // have moved meanwhile, the walk reads what it needs under its hold.
        held.emplace(co_await mutex.lock());
        const auto named = Clock::now();
        cpu_since = thread_cpu_time();
        const Hash32 tip = access.tip_hash(**held);
        const std::uint64_t height = access.tip_height(**held);
        const std::uint64_t start = htlc_scan_start(height, from_height);
        node_tasks::PlacedBlocks placed;
        if (start <= height) placed = access.let_go(**held, height, start);
        if (!placed.places.empty()) {
            note_hold(named);
            held.reset();
            auto reading = node_tasks::read_blocks(std::move(placed));
            std::vector<consensus::BlockRef> blocks = co_await std::move(reading);
            held.emplace(co_await mutex.lock());
            if (access.tip_hash(**held) == tip) {
                for (consensus::BlockRef& block : blocks) {
                    const std::uint64_t h = block->header.height;
                    read_back.emplace(h, std::move(block));
                }
            }
        }
    }
    if (!held) held.emplace(co_await mutex.lock());
    auto& guard = *held;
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
    static node_tasks::PlacedBlocks let_go(const consensus_node::NodeState& node, std::uint64_t high,
                                           std::uint64_t low);
    static std::optional<HtlcStatus> outside_blocks(const consensus_node::NodeState& node,
                                                    const consensus::OutPoint& outpoint) {
        return htlc_status_outside_blocks(node, outpoint);
    }
};

}  // namespace ozra::app::operator_api

#pragma once
// The pool's shared record and its cheap-to-copy handle. Start-up makes one
// handle from the saved settings; the HTTP pool routes read it as a PoolView
// and change its settings through it, `run_pool` follows its `changes`, the
// work board writes the job difficulty and work errors, and every Stratum
// session keeps its miner row up to date.
//
// For the operator routes:
//   GET:  json::to_json(handle.view())             -- the pool's status JSON
//   POST: handle.set_preference(p), then the view  -- validates, saves pool.json
//         (when the handle has its path) and wakes run_pool.
// Every field of the shared record is tied to the lock that guards it and is
// reached only through the handle's methods; each lock is held only for a
// copy or an update.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "adapters/consensus_local_state/preferences.hpp"
#include "app/runtime/guarded.hpp"
#include "app/runtime/watch.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "json/writer.hpp"

namespace ozra::app::stratum_pool {

using adapters::consensus_local_state::PoolMode;
using adapters::consensus_local_state::PoolPreference;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t FOUND_BLOCKS_KEPT = 50;
inline constexpr std::size_t RECENT_SHARES_KEPT = 4096;
inline constexpr std::chrono::seconds RECENT_SHARES_WINDOW{600};

// Status of the listener as the interface shows it.
struct ServerStatus {
    std::optional<std::string> error;       // "cannot open port {}: {}"
    std::optional<std::string> work_error;  // the work board's last failure
    std::optional<std::string> listening;   // "IP:port" of the open listener
};

struct RemoteAddress {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;
    // IPv4 dotted, IPv6 in brackets, then ":port".
    std::string text() const;
};

// One connected miner.
struct MinerStats {
    std::string worker;
    std::optional<Hash32> address;
    std::string user_agent;
    RemoteAddress remote;
    std::uint64_t connected_at = 0;  // Unix seconds
    Clock::time_point connected_instant{};
    double difficulty = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
    double best_share = 0;
    std::optional<std::uint64_t> last_share_at;
    // (when, credited difficulty) of accepted shares, oldest first.
    std::deque<std::pair<Clock::time_point, double>> recent_shares;
};

struct FoundBlockView {
    std::uint64_t height = 0;
    std::string block_hash;
    std::string worker;
    std::string address;
    std::uint64_t found_at = 0;
    std::string result;  // "accepted", "orphaned" or the submission's error

    friend bool operator==(const FoundBlockView&, const FoundBlockView&) = default;
};

struct MinerView {
    std::uint64_t id = 0;
    std::string worker;
    std::optional<Hash32> address;
    std::string user_agent;
    std::string remote;  // the IP address alone
    std::uint64_t connected_at = 0;
    double difficulty = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
    double best_share = 0;
    std::optional<std::uint64_t> last_share_at;
    double hashrate = 0;
};

struct PoolView {
    PoolPreference preference;
    ServerStatus status;
    std::uint64_t activation_height = 0;
    std::optional<double> network_difficulty;
    double hashrate = 0;
    std::vector<MinerView> miners;      // ascending session id
    std::vector<FoundBlockView> blocks;  // newest first
};

void json_write(json::Writer& writer, const FoundBlockView& block);
void json_write(json::Writer& writer, const MinerView& miner);
void json_write(json::Writer& writer, const PoolView& view);

// Estimated hashes per second of a miner row at `now`: the credited
// difficulty of its shares of the last 600 s times 2^32, over the time
// observed (from its start, or its oldest kept share once 4,096 are kept),
// at most 600 s; 0 under one second.
double miner_hashrate(const MinerStats& row, Clock::time_point now);

class PoolHandle {
public:
    // Opens nothing; run_pool does.
    PoolHandle(PoolPreference preference, std::optional<std::filesystem::path> pool_json_path);

    PoolPreference preference() const;
    // Port 1..65535 and fee at most 10000, then pool.json (when the handle has
    // a path), then the running settings, then a wake-up of run_pool, even
    // when nothing changed. Whole calls never interleave, so the file and the
    // running settings always end with the same call. A failure changes nothing.
    Status set_preference(const PoolPreference& preference);
    void record_block(FoundBlockView block);
    PoolView view() const;
    PoolView view(Clock::time_point now) const;

    // A receiver of `changes` that has seen the current count.
    runtime::WatchReceiver<std::uint64_t> subscribe_changes() const { return shared_->changes.subscribe(); }

    // Status writers of the listener and the work board. The listener's
    // status replaces the whole status, its work error included.
    void set_listener_status(std::optional<std::string> error, std::optional<std::string> listening) const;
    void set_work_error(std::optional<std::string> message) const;
    void set_difficulty(double difficulty) const;

    // The miner rows, one per Stratum session id.
    void put_miner(std::uint64_t id, MinerStats row) const;
    void remove_miner(std::uint64_t id) const;
    void clear_miners() const;
    // Runs `update` on the row of session `id`, if it still has one.
    template <class F>
    void update_miner(std::uint64_t id, F&& update) const {
        shared_->miners.with([&](MinerRows& rows) {
            if (auto it = rows.find(id); it != rows.end()) update(it->second);
        });
    }

private:
    using MinerRows = std::map<std::uint64_t, MinerStats>;
    struct Shared {
        Shared(PoolPreference preference, std::optional<std::filesystem::path> path)
            : pool_json_path(std::move(path)), preference(preference) {}

        const std::optional<std::filesystem::path> pool_json_path;
        runtime::WatchSender<std::uint64_t> changes{0};
        // Held over a whole set_preference, so that the save and the store
        // of one call never interleave with another's.
        runtime::Guarded<std::uint64_t> change_count{0};
        runtime::Guarded<PoolPreference, std::shared_mutex> preference;
        runtime::Guarded<ServerStatus> status;
        runtime::Guarded<MinerRows> miners;
        runtime::Guarded<std::deque<FoundBlockView>> blocks;
        runtime::Guarded<std::optional<double>> difficulty;
    };
    std::shared_ptr<Shared> shared_;
};

// The current Unix time in seconds, 0 before the epoch.
std::uint64_t unix_seconds();

}  // namespace ozra::app::stratum_pool

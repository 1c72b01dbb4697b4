/*
 * Keeps the pool's settings, status, miner rows and found blocks behind separate locks, and turns
 * them into one view and its JSON. Writers update their own part through the handle; `view` copies
 * the parts one after another, works out hash rates from the recent shares, and `json_write`
 * prints the copy without touching a lock. A settings change is checked, saved, stored and then
 * announced through the change counter, in that order.
 */
#include "app/stratum_pool/pool_handle.hpp"

#include <cmath>

#include "base/hex.hpp"
#include "consensus/network.hpp"
#include "json/record.hpp"

namespace ozra::app::stratum_pool {

namespace lstate = adapters::consensus_local_state;

namespace {

void optional_text(json::Writer& w, const std::optional<std::string>& text) {
    if (text)
        w.string(*text);
    else
        w.null();
}

void optional_number(json::Writer& w, const std::optional<std::uint64_t>& value) {
    if (value)
        w.unsigned_integer(*value);
    else
        w.null();
}

// A `to` at or before `from` gives 0 instead of a negative span, which `miner_hashrate` then
// treats as too short to judge.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string RemoteAddress::text() const {
    // IPv6 text contains colons itself, so the brackets keep the port apart from it.
    std::string out = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    return out + ":" + std::to_string(port);
}

std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would wrap to a huge number in the unsigned cast below.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Example: a miner connected 60 s ago with one credited share of difficulty 2 gets 2 * 4294967296
// / 60, about 143 million hashes per second.
double miner_hashrate(const MinerStats& row, Clock::time_point now) {
    // Below 4,096 kept shares the row is taken to reach back to the connection. At that count
    // older shares may have been dropped, so the time starts at the oldest one kept. The size test
    // also keeps `front()` away from an empty deque.
    const Clock::time_point start = row.recent_shares.size() < RECENT_SHARES_KEPT
                                        ? row.connected_instant
                                        : row.recent_shares.front().first;
    const double window = std::min(seconds_between(start, now), 600.0);
    // Keeps a fresh connection from showing a wild rate, and the division below from a zero
    // window.
    if (window < 1.0) return 0.0;
    double credited = 0.0;
    // Shares are filtered here by age, as the deque may hold older ones; a share stamped after
    // `now` still counts.
    for (const auto& [when, difficulty] : row.recent_shares)
        if (when >= now || now - when <= RECENT_SHARES_WINDOW) credited += difficulty;
    return credited * 4294967296.0 / window;
}

void json_write(json::Writer& w, const FoundBlockView& block) {
    w.begin_object();
    w.key("height");
    w.unsigned_integer(block.height);
    w.key("block_hash");
    w.string(block.block_hash);
    w.key("worker");
    w.string(block.worker);
    w.key("address");
    w.string(block.address);
    w.key("found_at");
    w.unsigned_integer(block.found_at);
    w.key("result");
    w.string(block.result);
    w.end_object();
}

void json_write(json::Writer& w, const MinerView& miner) {
    w.begin_object();
    w.key("id");
    w.unsigned_integer(miner.id);
    w.key("worker");
    w.string(miner.worker);
    w.key("address");
    if (miner.address)
        w.string(hex(*miner.address));
    else
        w.null();
    w.key("user_agent");
    w.string(miner.user_agent);
    w.key("remote");
    w.string(miner.remote);
    w.key("connected_at");
    w.unsigned_integer(miner.connected_at);
    w.key("difficulty");
    w.floating(miner.difficulty);
    w.key("accepted");
    w.unsigned_integer(miner.accepted);
    w.key("rejected");
    w.unsigned_integer(miner.rejected);
    w.key("stale");
    w.unsigned_integer(miner.stale);
    w.key("best_share");
    w.floating(miner.best_share);
    w.key("last_share_at");
    optional_number(w, miner.last_share_at);
    w.key("hashrate");
    w.floating(miner.hashrate);
    w.end_object();
}

void json_write(json::Writer& w, const PoolView& view) {
    w.begin_object();
    w.key("enabled");
    w.boolean(view.preference.enabled);
    w.key("port");
    w.unsigned_integer(view.preference.port);
    w.key("mode");
    json::write(w, view.preference.mode);
    w.key("fee_basis_points");
    w.unsigned_integer(view.preference.fee_basis_points);
    w.key("listening");
    optional_text(w, view.status.listening);
    w.key("error");
    optional_text(w, view.status.error);
    w.key("work_error");
    optional_text(w, view.status.work_error);
    w.key("activation_height");
    w.unsigned_integer(view.activation_height);
    w.key("network_difficulty");
    // JSON has no infinity or NaN, so such a difficulty is written as null, like one not yet set.
    if (view.network_difficulty && std::isfinite(*view.network_difficulty))
        w.floating(*view.network_difficulty);
    else
        w.null();
    w.key("hashrate");
    w.floating(view.hashrate);
    w.key("miners");
    w.begin_array();
    for (const MinerView& miner : view.miners) json_write(w, miner);
    w.end_array();
    w.key("blocks");
    w.begin_array();
    for (const FoundBlockView& block : view.blocks) json_write(w, block);
    w.end_array();
    w.end_object();
}

PoolHandle::PoolHandle(PoolPreference preference, std::optional<std::filesystem::path> pool_json_path)
    : shared_(std::make_shared<Shared>(preference, std::move(pool_json_path))) {}

PoolPreference PoolHandle::preference() const { return shared_->preference.get(); }

Status PoolHandle::set_preference(const PoolPreference& preference) {
    if (preference.port == 0) return fail("pool port must be between 1 and 65535");
    if (preference.fee_basis_points > 10000) return fail("pool fee must be between 0% and 100%");
    // Held over the save and the store: two overlapping calls cannot leave
    // pool.json with one's settings and the running pool with the other's.
    return shared_->change_count.with([&](std::uint64_t& count) -> Status {
        if (shared_->pool_json_path) {
            // Saving comes first: when it fails, the early return leaves the running settings and
            // the counter as they were.
            if (Status saved = lstate::save_pool(*shared_->pool_json_path, preference); !saved) return saved;
        }
        shared_->preference.set(preference);
        // Sent after the store, so a task woken by the new count reads settings at least as new as
        // that count. The count rises even for equal settings, so the watcher sees a difference
        // each time.
        shared_->changes.send(++count);
        return {};
    });
}

void PoolHandle::record_block(FoundBlockView block) {
    shared_->blocks.with([&](std::deque<FoundBlockView>& blocks) {
        // The newest block goes to the back and the oldest leaves at the front: a 51st block
        // pushes out the first.
        blocks.push_back(std::move(block));
        while (blocks.size() > FOUND_BLOCKS_KEPT) blocks.pop_front();
    });
}

void PoolHandle::set_listener_status(std::optional<std::string> error, std::optional<std::string> listening) const {
    // The middle field is `work_error`, so opening or failing to open a listener also clears the
    // work board's last message.
    shared_->status.set(ServerStatus{std::move(error), std::nullopt, std::move(listening)});
}

void PoolHandle::set_work_error(std::optional<std::string> message) const {
    // Edits the status in place under its lock, so the listener's two fields survive.
    shared_->status.with([&](ServerStatus& status) { status.work_error = std::move(message); });
}

void PoolHandle::set_difficulty(double difficulty) const { shared_->difficulty.set(difficulty); }

void PoolHandle::put_miner(std::uint64_t id, MinerStats row) const {
    // An existing row of this id is replaced whole, its counters and recent shares included.
    shared_->miners.with([&](MinerRows& rows) { rows.insert_or_assign(id, std::move(row)); });
}

void PoolHandle::remove_miner(std::uint64_t id) const {
    // An id without a row is ignored, so this may follow `clear_miners`.
    shared_->miners.with([&](MinerRows& rows) { rows.erase(id); });
}

void PoolHandle::clear_miners() const {
    shared_->miners.with([](MinerRows& rows) { rows.clear(); });
}

PoolView PoolHandle::view() const { return view(Clock::now()); }

// The locks are taken one at a time, so the parts may stem from slightly different moments. One
// `now` serves all rows, which keeps their hash rates comparable.
PoolView PoolHandle::view(Clock::time_point now) const {
    PoolView out;
    out.preference = preference();
    out.status = shared_->status.get();
    shared_->miners.read([&](const MinerRows& rows) {
        out.miners.reserve(rows.size());
        for (const auto& [id, row] : rows) {
            MinerView& miner = out.miners.emplace_back();
            miner.id = id;
            miner.worker = row.worker;
            miner.address = row.address;
            miner.user_agent = row.user_agent;
            miner.remote = row.remote.ip.to_string();
            miner.connected_at = row.connected_at;
            miner.difficulty = row.difficulty;
            miner.accepted = row.accepted;
            miner.rejected = row.rejected;
            miner.stale = row.stale;
            miner.best_share = row.best_share;
            miner.last_share_at = row.last_share_at;
            miner.hashrate = miner_hashrate(row, now);
        }
    });
    // Summed from the copied rows, so the total matches the miners listed even if the live rows
    // have moved on.
    for (const MinerView& miner : out.miners) out.hashrate += miner.hashrate;
    out.activation_height = consensus::chain_params().stratum_activation_height;
    out.network_difficulty = shared_->difficulty.get();
    // `record_block` appends, so copying backwards puts the newest block first.
    shared_->blocks.read(
        [&](const std::deque<FoundBlockView>& blocks) { out.blocks.assign(blocks.rbegin(), blocks.rend()); });
    return out;
}

}  // namespace ozra::app::stratum_pool

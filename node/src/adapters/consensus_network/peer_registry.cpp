/*
 * Keeps the state that connections share and turns changes in it into connect and disconnect
 * commands. Peers named in a Hello pass from discover_hello_peers() to discover_target(), which
 * stores a target and then asks for a dial; once verify_outbound() marks a target,
 * known_peers_for_hello() may pass it on. Operator changes go to the map, then to the saved file,
 * then to the command sender, and are undone if the write fails. The sender and the saved path are
 * set separately: without a sender discovery adds nothing, and without a path persist() succeeds
 * and writes nothing.
 */
#include "adapters/consensus_network/peer_registry.hpp"

#include <ctime>

#include "adapters/consensus_network/saved_peers.hpp"
#include "base/hex.hpp"
#include "base/siphash.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_network {

// The values of all live nonces. Each SessionNonce shares ownership, so it can still erase its
// value after the registry is gone.
struct SessionNonce::Set {
    std::mutex lock;
    std::set<std::uint64_t> values;
};

// Moving empties the source's set pointer, which is how the destructor knows that the moved-from
// object no longer owns the value and must not erase it.
SessionNonce::SessionNonce(SessionNonce&& other) noexcept
    : set_(std::move(other.set_)), value_(other.value_) {}

SessionNonce::~SessionNonce() {
    if (!set_) return;
    std::lock_guard lock(set_->lock);
    set_->values.erase(value_);
}

namespace {

std::uint64_t random_u64() {
    std::uint64_t value = 0;
    fill_system_random(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
    return value;
}

// Recovers the dialled address from a session key: "outbound:host:port" gives "host:port". Inbound
// keys, a bare prefix and text that does not parse give none, so callers can pass any session key.
std::optional<PeerAddress> outbound_address(const std::string& key) {
    if (key.size() <= outbound_key_prefix.size() || !key.starts_with(outbound_key_prefix)) return std::nullopt;
    auto parsed = PeerAddress::from_str(std::string_view(key).substr(outbound_key_prefix.size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// Every part sits behind a shared pointer, so a copy of the registry works on the same state and
// the same locks as the original.
PeerRegistry::PeerRegistry()
    : sessions_(std::make_shared<Sessions>()),
      targets_(std::make_shared<Targets>()),
      mutation_lock_(std::make_shared<std::mutex>()),
      command_slot_(std::make_shared<CommandSlot>()),
      saved_peers_path_(std::make_shared<SavedPath>()),
      own_nonces_(std::make_shared<SessionNonce::Set>()),
      own_addresses_(std::make_shared<OwnAddresses>()),
      claimed_remotes_(std::make_shared<ClaimedRemotes>()) {}

void PeerRegistry::insert_session(const std::string& key, ConnectedPeer peer) {
    std::unique_lock lock(sessions_->lock);
    sessions_->map.insert_or_assign(key, std::move(peer));
}

void PeerRegistry::disconnect(const std::string& key) {
    std::unique_lock lock(sessions_->lock);
    sessions_->map.erase(key);
}

// Takes the reported height as it is, even when it is lower than the stored one; observe_block()
// only ever raises it. A session that has already gone is ignored.
void PeerRegistry::update_hello(const std::string& key, std::uint64_t height, const Hash32& tip_hash) {
    std::unique_lock lock(sessions_->lock);
    auto it = sessions_->map.find(key);
    if (it == sessions_->map.end()) return;
    it->second.heartbeat_height = height;
    it->second.tip_hash = hex(tip_hash);
}

void PeerRegistry::observe_block(const std::string& key, std::uint64_t height, const Hash32& hash) {
    std::unique_lock lock(sessions_->lock);
    auto it = sessions_->map.find(key);
    if (it == sessions_->map.end()) return;
    // Height and hash move together and only forward: with 100 stored, a block at 100 or 99
    // changes neither, while 101 replaces both.
    if (it->second.heartbeat_height && *it->second.heartbeat_height >= height) return;
    it->second.heartbeat_height = height;
    it->second.tip_hash = hex(hash);
}

void PeerRegistry::update_syncing(const std::string& key, bool flag) {
    std::unique_lock lock(sessions_->lock);
    auto it = sessions_->map.find(key);
    if (it != sessions_->map.end()) it->second.syncing = flag;
}

std::vector<ConnectedPeer> PeerRegistry::connected() const {
    std::shared_lock lock(sessions_->lock);
    std::vector<ConnectedPeer> out;
    for (const auto& [key, peer] : sessions_->map) out.push_back(peer);
    return out;
}

// Draws again when the value is already live. Each live value therefore has one owner, and
// dropping one SessionNonce cannot erase the nonce of another connection.
SessionNonce PeerRegistry::open_session_nonce() {
    for (;;) {
        const std::uint64_t nonce = random_u64();
        std::lock_guard lock(own_nonces_->lock);
        if (own_nonces_->values.insert(nonce).second) return SessionNonce(own_nonces_, nonce);
    }
}

bool PeerRegistry::is_own_nonce(std::uint64_t nonce) const {
    std::lock_guard lock(own_nonces_->lock);
    return own_nonces_->values.contains(nonce);
}

// Only an outbound key holds an address that was dialled, so an inbound session leaves the set
// unchanged. discover_target() later refuses the addresses recorded here.
void PeerRegistry::mark_own_session(const std::string& key) {
    auto address = outbound_address(key);
    if (!address) return;
    std::unique_lock lock(own_addresses_->lock);
    own_addresses_->set.insert(std::move(*address));
}

bool PeerRegistry::is_own_address(const PeerAddress& address) const {
    std::shared_lock lock(own_addresses_->lock);
    return own_addresses_->set.contains(address);
}

void PeerRegistry::forget_own_address(const PeerAddress& address) {
    std::unique_lock lock(own_addresses_->lock);
    own_addresses_->set.erase(address);
}

std::vector<PeerTarget> PeerRegistry::targets() const {
    std::shared_lock lock(targets_->lock);
    std::vector<PeerTarget> out;
    for (const auto& [address, target] : targets_->map) out.push_back(target);
    return out;
}

void PeerRegistry::put_target(PeerTarget target) {
    std::unique_lock lock(targets_->lock);
    // The key is a copy because the target it is read from is moved into the map by the next call.
    const PeerAddress key = target.address;
    targets_->map.insert_or_assign(key, std::move(target));
}

void PeerRegistry::load_targets(const std::vector<PeerAddress>& startup, const std::vector<PeerAddress>& saved) {
    std::unique_lock lock(targets_->lock);
    for (const PeerAddress& address : startup) targets_->map.insert_or_assign(address, new_target(address, "startup"));
    // try_emplace leaves an existing entry alone, so an address in both lists stays "startup",
    // whatever its place in the saved list.
    for (const PeerAddress& address : saved) targets_->map.try_emplace(address, new_target(address, "added"));
}

// The callback runs under the exclusive targets lock, which is not recursive: it must be short and
// must not call a method that takes that lock again, such as targets(). An unknown address is
// ignored without calling it.
void PeerRegistry::update_target(const PeerAddress& address, const std::function<void(PeerTarget&)>& change) {
    std::unique_lock lock(targets_->lock);
    auto it = targets_->map.find(address);
    if (it != targets_->map.end()) change(it->second);
}

void PeerRegistry::verify_outbound(const std::string& key) {
    auto address = outbound_address(key);
    if (!address) return;
    update_target(*address, [](PeerTarget& t) { t.verified = true; });
}

// Lists up to eight verified targets in the map's address order, leaving out the peer the Hello
// goes to. For an inbound key the excluded text stays empty, as the key holds no dialled address.
std::vector<std::string> PeerRegistry::known_peers_for_hello(const std::string& key) const {
    std::string_view excluded;
    if (key.size() > 8 && key.starts_with(outbound_key_prefix)) excluded = std::string_view(key).substr(9);
    std::vector<std::string> out;
    std::shared_lock lock(targets_->lock);
    for (const auto& [address, target] : targets_->map) {
        if (out.size() == 8) break;
        if (!target.verified || address.text() == excluded || address.text().size() > 128) continue;
        out.push_back(address.text());
    }
    return out;
}

// Refuses the sender's own advertised address, our own addresses and remotes that an outbound
// connection has already claimed, taking each lock in turn and releasing it before the next.
bool PeerRegistry::discover_target(const PeerAddress& candidate, const std::optional<PeerAddress>& advertised) {
    if (advertised && *advertised == candidate) return false;
    if (is_own_address(candidate)) return false;
    const auto candidate_ip = candidate.ip_socket_address();
    if (candidate_ip) {
        std::shared_lock lock(claimed_remotes_->lock);
        if (claimed_remotes_->map.contains(candidate_ip->canonical().to_string())) return false;
    }
    // Fetched before the map changes, so that no target is stored while there is nobody to dial
    // it.
    auto sender = command_sender();
    if (!sender) return false;
    {
        // The duplicate check, the count and the insert share one exclusive lock; otherwise two
        // callers could both see seven discovered targets and both add one, passing the limit of
        // eight.
        std::unique_lock lock(targets_->lock);
        if (targets_->map.contains(candidate)) return false;
        std::size_t discovered = 0;
        bool same_netgroup = false;
        for (const auto& [address, target] : targets_->map) {
            if (target.source != "discovered") continue;
            ++discovered;
            // A candidate that is not an IP address still counts against the limit but has no
            // netgroup to compare.
            if (!candidate_ip) continue;
            if (auto ip = address.ip_socket_address(); ip && netgroup_of(ip->ip) == netgroup_of(candidate_ip->ip))
                same_netgroup = true;
        }
        if (discovered >= max_discovered_peers || same_netgroup) return false;
        targets_->map.insert_or_assign(candidate, new_target(candidate, "discovered"));
    }
    (*sender)(ConnectCommand{candidate});
    return true;
}

void PeerRegistry::discover_hello_peers(const std::vector<std::string>& known_peers,
                                        const std::optional<PeerAddress>& advertised, std::size_t& budget) {
    // The index advances over rejected entries too: if the first eight of ten are unusable, the
    // last two are never looked at. The caller's budget drops only when a target is really added,
    // so it can span several Hellos.
    for (std::size_t i = 0; i < known_peers.size() && i < 8 && budget > 0; ++i) {
        const auto ip = IpSocketAddress::parse(known_peers[i]);
        if (!ip || ip->port == 0 || !ip_is_publicly_discoverable(ip->ip)) continue;
        if (discover_target(PeerAddress::from(ip->canonical()), advertised)) --budget;
    }
}

// Drops a target only if discovery added it; startup and operator targets stay and give false. The
// lock is released before the command is sent.
bool PeerRegistry::forget_discovered(const PeerAddress& address) {
    {
        std::unique_lock lock(targets_->lock);
        auto it = targets_->map.find(address);
        if (it == targets_->map.end() || it->second.source != "discovered") return false;
        targets_->map.erase(it);
    }
    send(DisconnectCommand{address});
    return true;
}

// Returns the target that already holds this remote when a discovered target reaches the same one
// under another address; none means the caller has no conflict to act on. A startup or added
// target also gets none in that case, but the first claim stays in place.
std::optional<PeerAddress> PeerRegistry::claim_outbound_remote(const IpSocketAddress& remote,
                                                               const PeerAddress& target) {
    const std::string key = remote.canonical().to_string();
    bool discovered = false;
    {
        std::shared_lock lock(targets_->lock);
        auto it = targets_->map.find(target);
        discovered = it != targets_->map.end() && it->second.source == "discovered";
    }
    std::unique_lock lock(claimed_remotes_->lock);
    auto it = claimed_remotes_->map.find(key);
    if (it == claimed_remotes_->map.end()) {
        claimed_remotes_->map.emplace(key, target);
        return std::nullopt;
    }
    if (it->second != target && discovered) return it->second;
    return std::nullopt;
}

void PeerRegistry::release_outbound_remote(const IpSocketAddress& remote, const PeerAddress& target) {
    std::unique_lock lock(claimed_remotes_->lock);
    auto it = claimed_remotes_->map.find(remote.canonical().to_string());
    // The owner is compared because a configured target may have connected without getting the
    // claim; its release must not free a remote that another target still holds.
    if (it != claimed_remotes_->map.end() && it->second == target) claimed_remotes_->map.erase(it);
}

Status PeerRegistry::add_target(const PeerAddress& address) {
    // Held to the end, so that no other add or remove can slip between the map change, the file
    // write and a possible rollback.
    std::lock_guard mutation(*mutation_lock_);
    {
        std::unique_lock lock(targets_->lock);
        if (targets_->map.contains(address)) return fail(address.text() + " is already a configured peer");
        // Discovered targets are not counted, so they cannot use up the operator's places.
        std::size_t configured = 0;
        for (const auto& [a, t] : targets_->map)
            if (t.source != "discovered") ++configured;
        if (configured >= max_configured_peers)
            return fail("at most " + std::to_string(max_configured_peers) + " peers can be configured");
        targets_->map.emplace(address, new_target(address, "added"));
    }
    // The targets lock had to be released first, since persist() takes it again through targets().
    // If the write fails, the new entry is removed and no connect command goes out.
    if (auto written = persist(); !written) {
        std::unique_lock lock(targets_->lock);
        targets_->map.erase(address);
        return written;
    }
    send(ConnectCommand{address});
    return {};
}

Status PeerRegistry::remove_target(const PeerAddress& address) {
    std::lock_guard mutation(*mutation_lock_);
    std::optional<PeerTarget> removed;
    {
        std::unique_lock lock(targets_->lock);
        auto it = targets_->map.find(address);
        if (it == targets_->map.end()) return fail(address.text() + " is not a configured peer");
        // The whole entry is kept, not just its address, so a failed write can restore its source,
        // last attempt and other state.
        removed = std::move(it->second);
        targets_->map.erase(it);
    }
    if (auto written = persist(); !written) {
        std::unique_lock lock(targets_->lock);
        targets_->map.insert_or_assign(address, std::move(*removed));
        return written;
    }
    send(DisconnectCommand{address});
    return {};
}

// Copies the path and the targets under their own locks and writes with neither held, so slow file
// work does not block connections. Only "added" targets are written; startup and discovered ones
// are left out.
Status PeerRegistry::persist() const {
    std::optional<std::filesystem::path> path;
    {
        std::shared_lock lock(saved_peers_path_->lock);
        path = saved_peers_path_->path;
    }
    if (!path) return {};
    std::vector<PeerAddress> added;
    for (const PeerTarget& t : targets())
        if (t.source == "added") added.push_back(t.address);
    if (auto written = write_saved_peers(*path, added); !written)
        return Unexpected<Error>{std::move(written.error()).context("writing saved peers")};
    return {};
}

void PeerRegistry::set_command_sender(PeerCommandSender sender) {
    std::unique_lock lock(command_slot_->lock);
    command_slot_->sender = std::move(sender);
}

// Hands out a copy of the sender, so callers invoke it after the slot's lock is released.
Outcome<PeerCommandSender> PeerRegistry::command_sender() const {
    std::shared_lock lock(command_slot_->lock);
    if (!command_slot_->sender) return fail("the P2P network is not running");
    return *command_slot_->sender;
}

void PeerRegistry::set_saved_peers_path(std::optional<std::filesystem::path> path) {
    std::unique_lock lock(saved_peers_path_->lock);
    saved_peers_path_->path = std::move(path);
}

void PeerRegistry::send(PeerCommand command) const {
    // A queue that is already closed belongs to a stopping service: nothing to do.
    if (auto sender = command_sender()) (*sender)(std::move(command));
}

std::string targets_json(const std::vector<PeerTarget>& targets) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    // Absent optional values are written as null, so every object has the same five keys.
    for (const PeerTarget& t : targets) {
        w.begin_object();
        w.key("address");
        w.string(t.address.text());
        w.key("source");
        w.string(t.source);
        w.key("connected");
        w.boolean(t.connected);
        w.key("last_attempt");
        if (t.last_attempt) w.unsigned_integer(*t.last_attempt); else w.null();
        w.key("last_error");
        if (t.last_error) w.string(*t.last_error); else w.null();
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace ozra::adapters::consensus_network

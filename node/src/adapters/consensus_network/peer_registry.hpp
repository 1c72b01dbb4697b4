#pragma once
// The node's peer book: live sessions, outbound targets, the nonces and
// addresses that recognise connections to ourselves, and the remotes claimed
// by outbound connections. Shared by every connection, loop and the operator
// API; each part sits behind its own lock and no operation holds two of them,
// except the operator's add and remove, which keep the mutation lock across
// their change, the file write and the command send.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "adapters/consensus_network/peer_address.hpp"
#include "base/error.hpp"
#include "base/bytes.hpp"

namespace ozra::adapters::consensus_network {

struct ConnectedPeer {
    std::string address;
    std::string direction;  // "inbound" or "outbound"
    std::uint64_t connected_at = 0;
    std::optional<std::uint64_t> heartbeat_height;
    std::optional<std::string> tip_hash;
    bool syncing = false;
};

struct PeerTarget {
    PeerAddress address;
    std::string source;  // "startup", "added" or "discovered"
    bool connected = false;
    std::optional<std::uint64_t> last_attempt;
    std::optional<std::string> last_error;
    bool verified = false;
};

// A target not dialled yet.
inline PeerTarget new_target(PeerAddress address, std::string source) {
    return PeerTarget{std::move(address), std::move(source), false, std::nullopt, std::nullopt, false};
}

struct ConnectCommand {
    PeerAddress address;
};
struct DisconnectCommand {
    PeerAddress address;
};
using PeerCommand = std::variant<ConnectCommand, DisconnectCommand>;

// The sending end of the supervisor's unbounded queue; sending never blocks and
// false means the queue is closed.
using PeerCommandSender = std::function<bool(PeerCommand)>;

inline constexpr std::string_view inbound_key_prefix = "inbound:";
inline constexpr std::string_view outbound_key_prefix = "outbound:";
inline constexpr std::size_t max_configured_peers = 32;
inline constexpr std::size_t max_discovered_peers = 8;

class PeerRegistry;

// A live connection's nonce; leaves the registry's set when dropped.
class SessionNonce {
public:
    SessionNonce(SessionNonce&&) noexcept;
    SessionNonce& operator=(SessionNonce&&) = delete;
    ~SessionNonce();
    std::uint64_t value() const { return value_; }

private:
    friend class PeerRegistry;
    struct Set;
    SessionNonce(std::shared_ptr<Set> set, std::uint64_t value) : set_(std::move(set)), value_(value) {}
    std::shared_ptr<Set> set_;
    std::uint64_t value_;
};

class PeerRegistry {
public:
    PeerRegistry();

    // ---- sessions
    void insert_session(const std::string& key, ConnectedPeer peer);
    void disconnect(const std::string& key);
    void update_hello(const std::string& key, std::uint64_t height, const Hash32& tip_hash);
    void observe_block(const std::string& key, std::uint64_t height, const Hash32& hash);
    void update_syncing(const std::string& key, bool flag);
    std::vector<ConnectedPeer> connected() const;

    // ---- ourselves
    SessionNonce open_session_nonce();
    bool is_own_nonce(std::uint64_t nonce) const;
    void mark_own_session(const std::string& key);
    bool is_own_address(const PeerAddress& address) const;
    void forget_own_address(const PeerAddress& address);

    // ---- targets
    std::vector<PeerTarget> targets() const;
    // Start-up's filling before the service runs: the command-line peers as
    // "startup", then the saved ones not already present as "added".
    void load_targets(const std::vector<PeerAddress>& startup, const std::vector<PeerAddress>& saved);
    // Start-up's filling and the outbound loop's bookkeeping of one target.
    void put_target(PeerTarget target);
    void update_target(const PeerAddress& address, const std::function<void(PeerTarget&)>& change);
    void verify_outbound(const std::string& key);
    std::vector<std::string> known_peers_for_hello(const std::string& key) const;
    bool discover_target(const PeerAddress& candidate, const std::optional<PeerAddress>& advertised);
    // Walks at most 8 entries of a Hello's known peers, lowering `budget` per addition.
    void discover_hello_peers(const std::vector<std::string>& known_peers, const std::optional<PeerAddress>& advertised,
                              std::size_t& budget);
    bool forget_discovered(const PeerAddress& address);
    std::optional<PeerAddress> claim_outbound_remote(const IpSocketAddress& remote, const PeerAddress& target);
    void release_outbound_remote(const IpSocketAddress& remote, const PeerAddress& target);
    Status add_target(const PeerAddress& address);
    Status remove_target(const PeerAddress& address);
    Status persist() const;

    // ---- commands
    void set_command_sender(PeerCommandSender sender);
    Outcome<PeerCommandSender> command_sender() const;
    void set_saved_peers_path(std::optional<std::filesystem::path> path);

private:
    struct Sessions {
        mutable std::shared_mutex lock;
        std::map<std::string, ConnectedPeer> map;
    };
    struct Targets {
        mutable std::shared_mutex lock;
        std::map<PeerAddress, PeerTarget> map;
    };
    struct CommandSlot {
        mutable std::shared_mutex lock;
        std::optional<PeerCommandSender> sender;
    };
    struct SavedPath {
        mutable std::shared_mutex lock;
        std::optional<std::filesystem::path> path;
    };
    struct OwnAddresses {
        mutable std::shared_mutex lock;
        std::set<PeerAddress> set;
    };
    struct ClaimedRemotes {
        mutable std::shared_mutex lock;
        std::map<std::string, PeerAddress> map;  // canonical remote text -> target
    };

    void send(PeerCommand command) const;

    std::shared_ptr<Sessions> sessions_;
    std::shared_ptr<Targets> targets_;
    std::shared_ptr<std::mutex> mutation_lock_;
    std::shared_ptr<CommandSlot> command_slot_;
    std::shared_ptr<SavedPath> saved_peers_path_;
    std::shared_ptr<SessionNonce::Set> own_nonces_;
    std::shared_ptr<OwnAddresses> own_addresses_;
    std::shared_ptr<ClaimedRemotes> claimed_remotes_;
};

// The operator API's target list: a compact array of objects without `verified`.
std::string targets_json(const std::vector<PeerTarget>& targets);

}  // namespace ozra::adapters::consensus_network

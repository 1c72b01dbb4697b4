#pragma once
// Which accepted connections may become sessions: per remote IP at most 8 live
// sessions and 24 admissions in any 10 seconds, and at most 128 inbound
// sessions, where a newcomer at the ceiling replaces one session chosen so that
// many address ranges, recently useful peers and long-lived peers survive.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "adapters/consensus_network/peer_address.hpp"
#include "base/siphash.hpp"

namespace ozra::adapters::consensus_network {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t max_sessions_per_ip = 8;
inline constexpr std::size_t max_admissions_per_window = 24;
inline constexpr std::chrono::seconds admission_window{10};
inline constexpr std::size_t max_inbound_sessions = 128;
inline constexpr std::size_t host_prune_threshold = 1024;

// A one-shot signal without a value: fired by an eviction, or closed when the
// session leaves without one.
class EvictionReceiver {
public:
    enum class State { waiting, fired, closed };
    State state() const;
    // `wake` runs once, when the signal fires or closes (at once if it already has).
    void on_change(std::function<void()> wake);

    // The state both halves share; only the limiter settles it.
    struct Shared {
        mutable std::mutex lock;
        State state = State::waiting;
        std::function<void()> wake;
        void settle(State to);
    };

private:
    friend class InboundLimiter;
    explicit EvictionReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

class InboundPermit;

class InboundLimiter {
public:
    // A limiter whose netgroup order is keyed from the system random source.
    static std::shared_ptr<InboundLimiter> create();
    static std::shared_ptr<InboundLimiter> create_with_key(const SipKey& key);

    struct Admission {
        std::uint64_t session_id;
        EvictionReceiver eviction;
    };
    struct Acquired;
    static std::optional<Acquired> acquire(const std::shared_ptr<InboundLimiter>& limiter, const IpAddress& remote);
    static std::optional<Acquired> acquire_at(const std::shared_ptr<InboundLimiter>& limiter, const IpAddress& remote,
                                              Instant now);

    // Reports that this session made us relay a block or other items.
    void record(std::uint64_t session_id, bool block, bool transactions, Instant now);

    // Views for the service's status and for tests.
    std::optional<std::uint64_t> eviction_candidate() const;
    std::size_t session_count() const;
    std::size_t host_count() const;
    std::size_t active_of(const IpAddress& remote) const;
    bool has_session(std::uint64_t session_id) const;

    explicit InboundLimiter(const SipKey& key) : key_(key) {}

private:
    friend class InboundPermit;
    using IpKey = std::tuple<bool, std::array<std::uint8_t, 16>, std::uint32_t>;
    struct Host {
        std::deque<Instant> recent_admissions;
        std::size_t active = 0;
    };
    struct Session {
        std::shared_ptr<EvictionReceiver::Shared> eviction_sender;
        Instant connected_at;
        std::optional<Instant> last_block_at;
        std::optional<Instant> last_transaction_at;
        IpAddress ip;
        IpAddress netgroup;
    };

    // Both hand back the signal to settle once the lock is let go, so that a
    // waking task never runs under the limiter's lock.
    std::optional<Admission> admit(const IpAddress& remote, Instant now,
                                   std::shared_ptr<EvictionReceiver::Shared>& evicted);
    std::shared_ptr<EvictionReceiver::Shared> release(std::uint64_t session_id);
    std::optional<std::uint64_t> choose_victim() const;
    static IpKey key_of(const IpAddress& ip) { return {ip.v6, ip.bytes, ip.scope_id}; }

    mutable std::mutex lock_;
    SipKey key_;
    std::map<IpKey, Host> hosts_;
    std::map<std::uint64_t, Session> sessions_;
    std::uint64_t next_session_id_ = 0;
};

// One admitted session; dropping it releases the session's place.
class InboundPermit {
public:
    InboundPermit(std::shared_ptr<InboundLimiter> limiter, std::uint64_t id) : limiter_(std::move(limiter)), id_(id) {}
    InboundPermit(InboundPermit&& other) noexcept : limiter_(std::move(other.limiter_)), id_(other.id_) {}
    InboundPermit& operator=(InboundPermit&&) = delete;
    ~InboundPermit();
    std::uint64_t session_id() const { return id_; }
    const std::shared_ptr<InboundLimiter>& limiter() const { return limiter_; }

private:
    std::shared_ptr<InboundLimiter> limiter_;
    std::uint64_t id_;
};

struct InboundLimiter::Acquired {
    InboundPermit permit;
    EvictionReceiver eviction;
};

// The activity reporter the connection driver holds for one inbound session.
class SessionActivity {
public:
    SessionActivity(std::shared_ptr<InboundLimiter> limiter, std::uint64_t id) : limiter_(std::move(limiter)), id_(id) {}
    void record(bool block, bool transactions) const {
        limiter_->record(id_, block, transactions, std::chrono::steady_clock::now());
    }
    // What the session is about to make us relay: an `Inventory` counts as a
    // block, `Transactions`, `Tickets` and `Candidates` as transactions.
    template <class EnvelopeList>
    void record_relayed(const EnvelopeList& relayed) const {
        bool block = false;
        bool transactions = false;
        for (const auto& envelope : relayed) {
            const std::size_t kind = envelope->payload.index();
            block = block || kind == 1;
            transactions = transactions || kind == 6 || kind == 7 || kind == 8;
        }
        if (block || transactions) record(block, transactions);
    }

private:
    std::shared_ptr<InboundLimiter> limiter_;
    std::uint64_t id_;
};

// The /16 of IPv4 or the /32 of IPv6 of a canonical IP, as an address.
IpAddress netgroup_address(const IpAddress& canonical);

}  // namespace ozra::adapters::consensus_network

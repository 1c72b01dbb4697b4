/*
 * Admits inbound sessions under one lock and picks which session yields its place when all are
 * taken. An acquire checks the host's own limits, then may release a victim, and returns a permit
 * together with the receiver of that session's eviction signal. The victim leaves the tables at
 * once, while its signal is settled only after the limiter's lock is let go. The permit's
 * destructor gives the place back through the same release step, which does nothing for a session
 * that was already evicted.
 */
#include "adapters/consensus_network/inbound_limiter.hpp"

#include <algorithm>


namespace ozra::adapters::consensus_network {

EvictionReceiver::State EvictionReceiver::state() const {
    std::lock_guard lock(shared_->lock);
    return shared_->state;
}

// The state check and the storing of the callback share one lock, so a settle cannot slip in
// between and be missed. A second call while still waiting replaces the first callback.
void EvictionReceiver::on_change(std::function<void()> wake) {
    {
        std::lock_guard lock(shared_->lock);
        if (shared_->state == State::waiting) {
            shared_->wake = std::move(wake);
            return;
        }
    }
    wake();
}

// The first outcome stands, so a later close cannot overwrite an eviction. The callback is moved
// out and run after unlocking, which lets it call state() without a deadlock.
void EvictionReceiver::Shared::settle(State to) {
    std::function<void()> woken;
    {
        std::lock_guard guard(lock);
        if (state != State::waiting) return;
        state = to;
        woken = std::move(wake);
    }
    if (woken) woken();
}

// IPv4 bytes 10, 1, 2, 3 become 10, 1, 0, 0; the scope is not copied.
IpAddress netgroup_address(const IpAddress& canonical) {
    IpAddress group;
    group.v6 = canonical.v6;
    group.bytes[0] = canonical.bytes[0];
    group.bytes[1] = canonical.bytes[1];
    if (canonical.v6) {
        group.bytes[2] = canonical.bytes[2];
        group.bytes[3] = canonical.bytes[3];
    }
    return group;
}

std::shared_ptr<InboundLimiter> InboundLimiter::create() { return create_with_key(random_sip_key()); }

std::shared_ptr<InboundLimiter> InboundLimiter::create_with_key(const SipKey& key) {
    return std::make_shared<InboundLimiter>(key);
}

std::optional<InboundLimiter::Acquired> InboundLimiter::acquire(const std::shared_ptr<InboundLimiter>& limiter,
                                                                const IpAddress& remote) {
    return acquire_at(limiter, remote, std::chrono::steady_clock::now());
}

std::optional<InboundLimiter::Acquired> InboundLimiter::acquire_at(const std::shared_ptr<InboundLimiter>& limiter,
                                                                   const IpAddress& remote, Instant now) {
    std::optional<Admission> admitted;
    std::shared_ptr<EvictionReceiver::Shared> victim;
    {
        std::lock_guard lock(limiter->lock_);
        admitted = limiter->admit(remote, now, victim);
    }
    // The evicted task may already be gone; firing then reaches nobody.
    if (victim) victim->settle(EvictionReceiver::State::fired);
    if (!admitted) return std::nullopt;
    return Acquired{InboundPermit(limiter, admitted->session_id), std::move(admitted->eviction)};
}

std::optional<InboundLimiter::Admission> InboundLimiter::admit(const IpAddress& remote, Instant now,
                                                               std::shared_ptr<EvictionReceiver::Shared>& evicted) {
    auto drop_expired = [now](Host& host) {
        while (!host.recent_admissions.empty()) {
            const Instant oldest = host.recent_admissions.front();
            // Entries are in admission order, so the first one still inside the window ends the
            // scan. One exactly 10 seconds old is dropped. An entry later than `now` is kept:
            // acquire reads the clock before taking the lock, so two threads can arrive out of
            // order.
            if (oldest > now || now - oldest < admission_window) break;
            host.recent_admissions.pop_front();
        }
    };
    // The sweep over all hosts runs only once the table has grown large. A host with live sessions
    // or recent admissions has to stay, as erasing it would forget its counts.
    if (hosts_.size() >= host_prune_threshold) {
        for (auto it = hosts_.begin(); it != hosts_.end();) {
            drop_expired(it->second);
            if (it->second.recent_admissions.empty() && it->second.active == 0) it = hosts_.erase(it);
            else ++it;
        }
    }
    const IpAddress ip = remote.unmapped();
    Host& host = hosts_[key_of(ip)];
    drop_expired(host);
    // Checked before the ceiling, so a host at its own limit never costs another session its
    // place. A refused attempt is not recorded and so does not prolong the wait.
    if (host.active >= max_sessions_per_ip || host.recent_admissions.size() >= max_admissions_per_window)
        return std::nullopt;
    if (sessions_.size() >= max_inbound_sessions) {
        const auto victim = choose_victim();
        if (!victim) return std::nullopt;
        // The victim may belong to the same host; release lowers its count but erases no host
        // entry, so the reference `host` stays valid.
        evicted = release(*victim);
    }
    ++host.active;
    host.recent_admissions.push_back(now);
    const std::uint64_t id = next_session_id_++;
    auto shared = std::make_shared<EvictionReceiver::Shared>();
    sessions_.emplace(id, Session{shared, now, std::nullopt, std::nullopt, ip, netgroup_address(ip)});
    return Admission{id, EvictionReceiver(shared)};
}

// Needs the limiter's lock. An unknown id gives null, so a session evicted first and dropped later
// lowers its host's count just once. The host entry remains because its recent admissions still
// count.
std::shared_ptr<EvictionReceiver::Shared> InboundLimiter::release(std::uint64_t session_id) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return nullptr;
    auto host = hosts_.find(key_of(it->second.ip));
    if (host != hosts_.end() && host->second.active > 0) --host->second.active;
    auto sender = std::move(it->second.eviction_sender);
    sessions_.erase(it);
    return sender;
}

// Needs the limiter's lock. Each step takes the sessions it protects out of the candidates, and
// the victim comes from the rest. With 128 sessions, the first three steps protect at most 12, and
// half of the remaining 116 are protected by age, so at least 58 can be chosen from. With very few
// sessions the first steps may protect all of them, which gives none.
std::optional<std::uint64_t> InboundLimiter::choose_victim() const {
    using Order = std::pair<Instant, std::uint64_t>;
    std::vector<std::uint64_t> candidates;
    for (const auto& [id, s] : sessions_) candidates.push_back(id);
    auto remove = [&](const std::vector<std::uint64_t>& protect) {
        std::erase_if(candidates,
                      [&](std::uint64_t id) { return std::find(protect.begin(), protect.end(), id) != protect.end(); });
    };
    auto group_key = [&](std::uint64_t id) { return key_of(sessions_.at(id).netgroup); };
    auto age = [&](std::uint64_t id) { return Order{sessions_.at(id).connected_at, id}; };

    // 1: the oldest session of each of the first four netgroups in keyed-hash order.
    {
        std::map<IpKey, std::uint64_t> oldest;
        for (std::uint64_t id : candidates) {
            auto [it, inserted] = oldest.emplace(group_key(id), id);
            if (!inserted && age(id) < age(it->second)) it->second = id;
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranked;  // hash, oldest id
        for (const auto& [group, id] : oldest) {
            const IpAddress& g = sessions_.at(id).netgroup;
            std::array<std::uint8_t, 17> bytes{};
            // The family byte keeps an IPv4 group from hashing like an IPv6 group with the same
            // bytes. Since the hash is keyed, which four groups rank first depends on the
            // limiter's key.
            bytes[0] = g.v6 ? 6 : 4;
            std::copy(g.bytes.begin(), g.bytes.end(), bytes.begin() + 1);
            ranked.emplace_back(siphash13(key_, bytes), id);
        }
        std::sort(ranked.begin(), ranked.end());
        std::vector<std::uint64_t> protect;
        for (std::size_t i = 0; i < ranked.size() && i < 4; ++i) protect.push_back(ranked[i].second);
        remove(protect);
    }
    // 2 and 3: the sessions that most recently brought blocks, then other items.
    auto protect_recent = [&](std::optional<Instant> Session::*field) {
        std::vector<Order> marked;
        for (std::uint64_t id : candidates)
            if (const auto& at = sessions_.at(id).*field) marked.emplace_back(*at, id);
        std::sort(marked.begin(), marked.end(), std::greater<>());
        std::vector<std::uint64_t> protect;
        for (std::size_t i = 0; i < marked.size() && i < 4; ++i) protect.push_back(marked[i].second);
        remove(protect);
    };
    // Blocks go first, and those sessions are gone from the candidates before the second pass, so
    // the two passes can protect up to eight different sessions.
    protect_recent(&Session::last_block_at);
    protect_recent(&Session::last_transaction_at);
    // 4: the older half of what is left.
    {
        std::vector<Order> ages;
        for (std::uint64_t id : candidates) ages.push_back(age(id));
        std::sort(ages.begin(), ages.end());
        std::vector<std::uint64_t> protect;
        // The division rounds down: of five sessions the two oldest are protected and three
        // remain, and a single one stays a candidate.
        for (std::size_t i = 0; i < ages.size() / 2; ++i) protect.push_back(ages[i].second);
        remove(protect);
    }
    if (candidates.empty()) return std::nullopt;
    // 5: the newest session of the most crowded netgroup.
    struct Group {
        std::size_t members = 0;
        Order newest{};
    };
    std::map<IpKey, Group> groups;
    for (std::uint64_t id : candidates) {
        Group& g = groups[group_key(id)];
        // Members are counted among the remaining candidates only, not among all sessions. Between
        // equally crowded groups, the one with the newer newest session is picked.
        if (g.members == 0 || age(id) > g.newest) g.newest = age(id);
        ++g.members;
    }
    const Group* picked = nullptr;
    for (const auto& [key, g] : groups)
        if (!picked || g.members > picked->members || (g.members == picked->members && g.newest > picked->newest))
            picked = &g;
    return picked->newest.second;
}

void InboundLimiter::record(std::uint64_t session_id, bool block, bool transactions, Instant now) {
    std::lock_guard lock(lock_);
    auto it = sessions_.find(session_id);
    // An evicted session may still report activity before its task ends; that report is ignored.
    if (it == sessions_.end()) return;
    if (block) it->second.last_block_at = now;
    if (transactions) it->second.last_transaction_at = now;
}

std::optional<std::uint64_t> InboundLimiter::eviction_candidate() const {
    std::lock_guard lock(lock_);
    return choose_victim();
}

std::size_t InboundLimiter::session_count() const {
    std::lock_guard lock(lock_);
    return sessions_.size();
}

std::size_t InboundLimiter::host_count() const {
    std::lock_guard lock(lock_);
    return hosts_.size();
}

std::size_t InboundLimiter::active_of(const IpAddress& remote) const {
    std::lock_guard lock(lock_);
    auto it = hosts_.find(key_of(remote.unmapped()));
    return it == hosts_.end() ? 0 : it->second.active;
}

bool InboundLimiter::has_session(std::uint64_t session_id) const {
    std::lock_guard lock(lock_);
    return sessions_.contains(session_id);
}

InboundPermit::~InboundPermit() {
    // A permit that was moved from has no limiter and releases nothing.
    if (!limiter_) return;
    std::shared_ptr<EvictionReceiver::Shared> closed;
    {
        std::lock_guard lock(limiter_->lock_);
        closed = limiter_->release(id_);
    }
    if (closed) closed->settle(EvictionReceiver::State::closed);
}

}  // namespace ozra::adapters::consensus_network

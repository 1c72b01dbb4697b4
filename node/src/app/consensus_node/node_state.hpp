#pragma once
// The node's live state apart from its chain store: the chain index, the
// three pools of pending work (Ledger transactions, mining tickets, signed
// Ledger candidates) with their reservations and fees, the mempool revision
// and the read caches. Node (node.hpp) adds the store and block acceptance.
//
// Every call runs under the node mutex held by the caller. The canonical index
// and the next-winners cache have their own short-held locks so that callers
// with read access can refresh them; the order is node mutex, then one of them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/consensus_node/admission.hpp"
#include "app/consensus_node/caches.hpp"
#include "app/consensus_node/eviction.hpp"
#include "app/consensus_node/fee_ordered_pool.hpp"
#include "app/consensus_node/node_news.hpp"
#include "app/consensus_node/pool_limits.hpp"
#include "app/consensus_node/prepared_heartbeat.hpp"
#include "base/error.hpp"
#include "consensus/chain.hpp"
#include "consensus/lottery.hpp"
#include "consensus/types.hpp"

namespace ozra::app::consensus_node {

struct NodeStatus {
    Hash32 tip_hash{};
    std::uint64_t height = 0;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t minted = 0;
    std::uint64_t tracked_tickets = 0;
    std::uint64_t utxos = 0;

    friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

// Where an HTLC output was spent on the active chain.
struct HtlcSpent {
    consensus::Witness witness;
    Hash32 transaction_id{};
    std::uint64_t height = 0;

    friend bool operator==(const HtlcSpent&, const HtlcSpent&) = default;
};

// A pending candidate's place: at most one candidate per winning ticket, slot
// and parent anchor.
struct CandidateKey {
    Hash32 ticket_id{};
    std::uint64_t slot = 0;
    Hash32 parent_anchor{};

    static CandidateKey of(const consensus::Sidecar& sidecar) {
        return {sidecar.header.ticket_id, sidecar.header.slot, sidecar.header.parent_anchor};
    }
    friend bool operator==(const CandidateKey&, const CandidateKey&) = default;
    friend auto operator<=>(const CandidateKey&, const CandidateKey&) = default;
};

// A pending candidate with the fee of its Ledger batch, as the full check
// found it on the tip `checked_on`.
struct PendingCandidate {
    consensus::Sidecar sidecar;
    Hash32 checked_on{};
    std::uint64_t fee = 0;
};

// "object spends the same input more than once" for an outpoint listed twice,
// "input is already reserved by the mempool" for one in `reserved`.
Status ensure_inputs_available(const std::set<consensus::OutPoint>& reserved,
                               const std::vector<consensus::OutPoint>& outpoints);

// The outpoints an item spends, in input order.
std::vector<consensus::OutPoint> spent_outpoints(const consensus::Transaction& transaction);
std::vector<consensus::OutPoint> spent_outpoints(const consensus::TicketTransaction& ticket);

// Inputs found in the state minus outputs, without any signature or shape
// check; none for an unknown input, an overflowing sum or outputs above inputs.
std::optional<std::uint64_t> unverified_fee(const consensus::ConsensusState& state,
                                            const consensus::Transaction& transaction);

class NodeState {
public:
    explicit NodeState(consensus::Chain chain, PoolLimits limits = {});
    NodeState(NodeState&& other) noexcept;
    NodeState& operator=(NodeState&&) = delete;
    NodeState(const NodeState&) = delete;

    // Queries.
    const consensus::Chain& chain() const { return chain_; }
    // The state after the active tip.
    const consensus::ConsensusState& tip_state() const { return chain_.tip(); }
    NodeStatus status() const;
    bool address_used(const Hash32& address);
    std::vector<std::pair<consensus::OutPoint, consensus::Output>> owned_outputs(const Hash32& owner);
    CanonicalHashes canonical_hashes() const;
    std::vector<consensus::Transaction> pending_transactions() const;
    std::vector<consensus::TicketTransaction> pending_tickets() const;
    std::vector<consensus::Sidecar> pending_candidates() const;
    const TopBalances& top_balances();
    // The first active-chain input above `after_height` (all blocks when
    // absent) that spends `outpoint`, oldest block first.
    std::optional<HtlcSpent> find_htlc_spend(const consensus::OutPoint& outpoint,
                                             std::optional<std::uint64_t> after_height) const;

    // Ledger transaction pool: the fee on admission.
    Outcome<std::uint64_t> submit_transaction(consensus::Transaction transaction);
    // The admission's checks before its signature work (admission.hpp).
    Status precheck_transaction(const consensus::Transaction& transaction) const;
    TipSnapshot tip_snapshot() const;
    // Stands in for the full check of the item of the verdict's kind and id
    // within this hold, while the tip is the verdict's.
    void offer_verdict(TransactionVerdict verdict);
    void offer_verdict(TicketVerdict verdict);
    void offer_verdict(CandidateVerdict verdict);
    // Mining ticket pool: the fee on admission.
    Outcome<std::uint64_t> submit_ticket(consensus::TicketTransaction ticket);
    Status precheck_ticket(const consensus::TicketTransaction& ticket) const;
    // The tickets for the next template, none spending an outpoint of `spent`.
    std::vector<consensus::TicketTransaction> select_tickets(const std::set<consensus::OutPoint>& spent) const;

    // The Ledger transactions of a signed candidate for `lottery_height`
    // (ledger_selection.hpp), in ascending id order.
    std::vector<consensus::Transaction> select_ledger_transactions(std::uint64_t lottery_height) const;

    // Candidate pool: true when the pool changed.
    Outcome<bool> submit_candidate(consensus::Sidecar candidate);
    bool has_pending_candidate(const Hash32& candidate_hash) const;
    // True when this very candidate, all its bytes, is pending and was checked
    // on the active tip: its admission then changes nothing and checks nothing.
    bool holds_checked_candidate(const consensus::Sidecar& candidate) const;
    consensus::CResult<SharedWinners> next_winners() const;
    consensus::CResult<std::uint64_t> pending_candidate_fee(const consensus::Sidecar& candidate) const;

    // Saved or returned entries through the submit operations: tickets, then
    // transactions, then candidates. The number admitted.
    std::size_t restore_mempool(std::vector<consensus::Transaction> transactions,
                                std::vector<consensus::TicketTransaction> tickets,
                                std::vector<consensus::Sidecar> candidates);

    // The next Heartbeat block's work on the active tip. Reads the pools only.
    Outcome<PreparedHeartbeat> prepare_next() const;

    const FeeOrderedPool<consensus::Transaction>& transactions() const { return transactions_; }
    const FeeOrderedPool<consensus::TicketTransaction>& tickets() const { return tickets_; }
    const std::map<Hash32, consensus::Transaction>& transaction_pool() const { return transactions_.items(); }
    const std::map<Hash32, consensus::TicketTransaction>& ticket_pool() const { return tickets_.items(); }
    const std::map<CandidateKey, PendingCandidate>& candidate_pool() const { return candidate_pool_; }
    const std::set<consensus::OutPoint>& reserved_inputs() const { return reserved_inputs_; }
    std::uint64_t mempool_revision() const { return mempool_revision_; }
    const PoolLimits& limits() const { return limits_; }

    // News (node_news.hpp): a receiver of what later holds make new.
    NewsReceiver subscribe_news() const { return news_->sender.subscribe(); }
    // Marks the current hold as the handling of a peer's envelope.
    void attribute_news_to_peer() { news_from_peer_ = true; }
    // The node mutex calls this as it releases the node: the hold's news,
    // sent by the returned callable; the next hold starts with none.
    PendingNews take_after_release();

protected:
    consensus::Chain& mutable_chain() { return chain_; }
    // Brings the pools in line with the new active tip after the tip moved away
    // from `former_tip` and the chain was saved; re-offers what left the chain.
    void reconcile_after(const Hash32& former_tip);
    // A submitted block moved the tip away from `former_tip`.
    void note_block_connected(const Hash32& block_hash, const Hash32& former_tip);
    // Brings the used addresses up to the active tip, reading the blocks
    // above the fork with the tip they were last brought to. Called while
    // the chain still holds those blocks, before it lets old ones go, so
    // that no query has to read them back from the store.
    void refresh_used_addresses();
    // Starts the used addresses from the runs the chain store holds, before
    // the first refresh, which then reads only the blocks above them.
    void seed_used_addresses(adapters::consensus_store::StoredAddressRuns stored);
    // The run the chain store should take now, and the number it takes,
    // when one is due; once stored, the node is told.
    std::optional<std::pair<std::size_t, adapters::consensus_store::AddressRun>> used_address_run_due() const;
    void note_used_address_run_stored(std::size_t number, const adapters::consensus_store::AddressRun& run);
    const FirstUseIndex& confirmed_first_uses() const { return used_addresses_.confirmed.first_uses(); }

private:
    void reconcile_pools();
    // Admissions without news, for entries coming back to the pools.
    Outcome<std::uint64_t> admit_transaction(consensus::Transaction transaction);
    Outcome<std::uint64_t> admit_ticket(consensus::TicketTransaction ticket);
    Outcome<bool> admit_candidate(consensus::Sidecar candidate);
    // The pending candidate's fee on the active tip.
    consensus::CResult<std::uint64_t> fee_on_tip(const PendingCandidate& pending) const;
    Status transaction_prechecks(const consensus::Transaction& transaction, const Hash32& id,
                                 std::uint64_t size) const;
    // The one path by which pool members and the inputs they reserve change
    // together: `evicted` leave, then the newcomer enters.
    template <class Item>
    void enter_pool(FeeOrderedPool<Item>& pool, const Hash32& id, Item item, const EntryFee& fee,
                    const std::vector<Hash32>& evicted);
    template <class Item>
    void leave_pool(FeeOrderedPool<Item>& pool, const Hash32& id);
    Status ticket_prechecks(const consensus::TicketTransaction& ticket, const Hash32& id, std::uint64_t size) const;
    enum class VerdictKind { transaction, ticket, candidate };
    // The offered verdict's result when it was reached on the active tip for
    // an item of the same kind; any verdict offered for `id` is used up.
    std::optional<consensus::CResult<std::uint64_t>> take_verdict(const Hash32& id, VerdictKind kind);

    struct Noted {
        enum class Kind { transaction, ticket, candidate, block } kind;
        Hash32 id{};  // the item's id, the candidate's header hash, or the block's hash
        CandidateKey key{};
    };
    // News is kept only while someone listens, and never of a hold that works
    // on a peer's envelope: the P2P service announces that in the peer
    // protocol's own form.
    bool noting() const { return !news_from_peer_ && news_->sender.has_receivers(); }

    consensus::Chain chain_;
    PoolLimits limits_;
    FeeOrderedPool<consensus::Transaction> transactions_;
    FeeOrderedPool<consensus::TicketTransaction> tickets_;
    std::map<CandidateKey, PendingCandidate> candidate_pool_;
    std::set<consensus::OutPoint> reserved_inputs_;
    std::uint64_t mempool_revision_ = 0;

    OwnerIndex owner_index_;
    UsedAddressIndex used_addresses_;
    BalanceRanking balance_ranking_;
    mutable CanonicalIndex canonical_index_;
    mutable std::mutex next_winners_mutex_;
    mutable std::optional<std::pair<Hash32, SharedWinners>> next_winners_cache_;

    struct OfferedVerdict {
        VerdictKind kind = VerdictKind::transaction;
        Hash32 tip_hash{};
        consensus::CResult<std::uint64_t> fee;
    };
    std::map<Hash32, OfferedVerdict> verdicts_;  // offered within the current hold
    std::shared_ptr<NewsChannel> news_ = std::make_shared<NewsChannel>();
    std::vector<Noted> noted_;
    std::optional<Hash32> news_tip_before_;
    bool news_from_peer_ = false;
};

}  // namespace ozra::app::consensus_node

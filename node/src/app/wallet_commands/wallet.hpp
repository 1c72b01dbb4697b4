#pragma once
// The unlocked wallet: one Ed25519 root key whose secret key is the root seed,
// and every other key derived from that seed, so that the recovery phrase of
// the seed restores all of them. Shared read-only among the node's handlers
// and miners; the key cache fills itself once on first use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "app/wallet_commands/held_spends.hpp"
#include "app/wallet_commands/requests.hpp"
#include "app/wallet_commands/selection.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "consensus/hashing.hpp"
#include "consensus/network.hpp"
#include "consensus/types.hpp"

namespace ozra::app::wallet_commands {

using adapters::consensus_wallet_store::Seed;
using adapters::consensus_wallet_store::SigningKey;

inline constexpr std::uint8_t RECEIVE_BRANCH = 0;
inline constexpr std::uint8_t CHANGE_BRANCH = 1;
// Indexes 0 .. 999 of both branches are cached (with the root key: 2,001 keys).
inline constexpr std::uint32_t CACHED_INDEXES = 1000;
// The first change index never handed out.
inline constexpr std::uint32_t CHANGE_INDEX_LIMIT = 980;

namespace tags {
inline constexpr std::string_view WALLET_CHILD = "OZRA-WALLET-CHILD-v1";
inline constexpr std::string_view WALLET_SWAP = "OZRA-WALLET-SWAP-v1";
}  // namespace tags

// The version of a transfer built on a state at `height`: 4 once the height
// is two Heartbeats past the network's switch to version-4 transactions.
std::uint16_t transfer_version(const consensus::ChainParams& network, std::uint64_t height);

// The owner address of outputs that pay this key.
Hash32 key_address(const SigningKey& key);

// A transfer with its inputs chosen and its outputs set, not yet signed, with
// the value of the output each input spends, in input order.
struct UnsignedTransfer {
    consensus::Transaction transaction;
    std::vector<std::uint64_t> spent;
    // The fresh change address it pays, when it pays one.
    std::optional<Hash32> change_owner;
};

// A mining ticket with its inputs chosen and its change set, not yet signed,
// with the value of the output each input spends, in input order.
struct UnsignedTicket {
    consensus::TicketTransaction ticket;
    std::vector<std::uint64_t> spent;
    // The fresh change address it pays, when it pays one.
    std::optional<Hash32> change_owner;
};

// A transfer chosen under one hold of the node mutex, to be signed outside
// it and admitted under the next: its inputs and change address stay held
// while this lives, and the change cursor positions around its choice let a
// refusal give the change key back.
struct PreparedTransfer {
    UnsignedTransfer transfer;
    std::uint32_t cursor_before = 0;
    std::uint32_t cursor_after = 0;
    HeldSpends::Hold hold;
};

// A mining ticket chosen and held the same way.
struct PreparedTicket {
    UnsignedTicket ticket;
    std::uint32_t cursor_before = 0;
    std::uint32_t cursor_after = 0;
    HeldSpends::Hold hold;
};

class Wallet {
public:
    using KeyMap = std::map<Hash32, SigningKey>;

    // Read access to the filled key cache; the cache stays read-locked while
    // this lives.
    class Keyring {
    public:
        const KeyMap& keys() const { return *keys_; }

    private:
        friend class Wallet;
        Keyring(std::shared_lock<std::shared_mutex> lock, const KeyMap& keys) : lock_(std::move(lock)), keys_(&keys) {}
        std::shared_lock<std::shared_mutex> lock_;
        const KeyMap* keys_;
    };

    // A wallet over the root key, with an empty cache and change cursor 0.
    explicit Wallet(SigningKey root_key);
    Wallet(const Wallet&) = delete;
    Wallet& operator=(const Wallet&) = delete;

    const SigningKey& root_key() const { return root_key_; }

    // Any branch and index; only indexes below CACHED_INDEXES are cached.
    SigningKey child_key(std::uint8_t branch, std::uint32_t index) const;
    // The key of an HTLC swap's 32-byte value; never cached.
    SigningKey swap_signing_key(const Hash32& value) const;

    Keyring keyring() const;
    // The cached key whose address is that of the public key, as a copy.
    std::optional<SigningKey> key_for_public_key(const Hash32& public_key) const;
    // The 2,001 addresses of the cached keys, ascending.
    std::set<Hash32> owned_addresses() const;
    // The same addresses by branch and index; fills the cache on first use.
    struct CachedAddresses {
        Hash32 mining{};
        std::vector<Hash32> receive;  // index 0 .. 999
        std::vector<Hash32> change;   // index 0 .. 999
    };
    CachedAddresses cached_addresses() const;

    // The next change key whose address owns no unspent output of the state
    // (the active tip's); moves the change cursor. Never fails.
    SigningKey fresh_change_key(const consensus::ConsensusState& state) const;

    // Moves the change cursor to just above the highest change index at or
    // below it that the node reports in use, then over the run of used
    // indexes that follows. The node is held locked by the caller and offers
    // pending_transactions(), pending_tickets() and address_used(address).
    template <class LockedNode>
    void sync_change_cursor(LockedNode& node) const {
        std::set<Hash32> pending;
        for (const consensus::Transaction& tx : node.pending_transactions())
            for (const consensus::Output& output : tx.outputs) pending.insert(output.owner);
        for (const consensus::TicketTransaction& ticket : node.pending_tickets())
            if (ticket.change) pending.insert(ticket.change->owner);
        // A change address of a transfer still being signed is taken too.
        const std::set<Hash32> held = held_.change_owners();
        sync_change_cursor_by([&](const Hash32& address) {
            return pending.contains(address) || held.contains(address) || node.address_used(address);
        });
    }

    // The same rule over any answer to "is this change address taken".
    void sync_change_cursor_by(const std::function<bool(const Hash32&)>& taken) const;

    // Selection (every one reads the state's unspent outputs once, skipping
    // the reserved outpoints and outputs no cached key owns; none changes
    // anything). `label` names the object in the over-limit message.
    Outcome<InputSelection> select_inputs(const consensus::ConsensusState& state,
                                          const std::set<consensus::OutPoint>& reserved, std::uint64_t amount,
                                          std::size_t maximum, std::string_view label) const;
    // At most 32 inputs, in outpoint order: enough large outputs to pay, then
    // the smallest ones that fit, leaving one output unspent when possible.
    Outcome<InputSelection> select_consolidating_inputs(const consensus::ConsensusState& state,
                                                        const std::set<consensus::OutPoint>& reserved,
                                                        std::uint64_t amount) const;
    Outcome<std::uint64_t> maximum_consolidating_ticket_budget(const consensus::ConsensusState& state,
                                                               const std::set<consensus::OutPoint>& reserved,
                                                               std::uint64_t fee) const;

    // Transfers: the amount to `recipient`, change (when any) to a fresh
    // change key, signed and checked as a pending batch of one.
    Outcome<consensus::Transaction> build_transaction(const consensus::ConsensusState& state,
                                                      const std::set<consensus::OutPoint>& reserved,
                                                      const Hash32& recipient, std::uint64_t amount,
                                                      std::uint64_t fee) const;
    // The same transfer before its signatures, and the signing of it.
    Outcome<UnsignedTransfer> assemble_transaction(const consensus::ConsensusState& state,
                                                   const std::set<consensus::OutPoint>& reserved,
                                                   const Hash32& recipient, std::uint64_t amount,
                                                   std::uint64_t fee) const;
    Outcome<consensus::Transaction> sign_transfer(const UnsignedTransfer& transfer) const;

    // A transfer chosen against the locked node's active tip, avoiding the
    // pool's reservations and every held spend, and held itself until the
    // result is dropped. A failure puts the change cursor back where the sync
    // left it.
    template <class LockedNode>
    Outcome<PreparedTransfer> prepare_transfer(LockedNode& node, const Hash32& recipient, std::uint64_t amount,
                                               std::uint64_t fee) const {
        return prepare(node, [&](const consensus::ConsensusState& tip, const std::set<consensus::OutPoint>& reserved) {
            return assemble_transaction(tip, reserved, recipient, amount, fee);
        });
    }
    // An HTLC spend chosen and held the same way.
    template <class LockedNode>
    Outcome<PreparedTransfer> prepare_htlc_spend(LockedNode& node, const consensus::OutPoint& outpoint,
                                                 const consensus::HtlcCondition& condition,
                                                 const HtlcSpendBranch& branch, std::uint64_t fee) const {
        return prepare(node, [&](const consensus::ConsensusState& tip, const std::set<consensus::OutPoint>& reserved) {
            return assemble_htlc_spend(tip, reserved, outpoint, condition, branch, fee);
        });
    }
    // A ticket for the operator's request, its change to a fresh change key.
    template <class LockedNode>
    Outcome<PreparedTicket> prepare_ticket(LockedNode& node, const TicketRequest& request) const {
        return prepare(node, [&](const consensus::ConsensusState& tip, const std::set<consensus::OutPoint>& reserved) {
            return assemble_ticket(tip, reserved, request);
        });
    }
    // The Ledger miner's automatic ticket, its change to the root address.
    template <class LockedNode>
    Outcome<PreparedTicket> prepare_consolidating_ticket(LockedNode& node, const TicketRequest& request) const {
        return prepare(node, [&](const consensus::ConsensusState& tip, const std::set<consensus::OutPoint>& reserved) {
            return assemble_consolidating_ticket(tip, reserved, request);
        });
    }
    template <class LockedNode, class Assemble>
    auto prepare(LockedNode& node, Assemble&& assemble) const {
        using Chosen = std::decay_t<decltype(*assemble(node.tip_state(), node.reserved_inputs()))>;
        using Prepared = std::conditional_t<std::is_same_v<Chosen, UnsignedTicket>, PreparedTicket, PreparedTransfer>;
        sync_change_cursor(node);
        const std::uint32_t cursor = change_cursor();
        auto assembled = assemble(node.tip_state(), held_.with_held_inputs(node.reserved_inputs()));
        if (!assembled) {
            set_change_cursor(cursor);
            return Outcome<Prepared>(Unexpected{std::move(assembled).error()});
        }
        std::vector<consensus::OutPoint> inputs = chosen_inputs(*assembled);
        const std::optional<Hash32> change = assembled->change_owner;
        Prepared prepared{std::move(*assembled), cursor, change_cursor(), {}};
        prepared.hold = held_.hold(std::move(inputs), change);
        return Outcome<Prepared>(std::move(prepared));
    }
    // A refused prepared transfer or ticket gives its change key back, unless
    // another submission has moved the cursor since.
    template <class Prepared>
    void put_back_change_key(const Prepared& prepared) const {
        std::uint32_t expected = prepared.cursor_after;
        change_cursor_.compare_exchange_strong(expected, prepared.cursor_before, std::memory_order_relaxed);
    }

    // Mining tickets: built (signed and checked as a pending batch of one),
    // or assembled before their signatures and signed by sign_ticket.
    Outcome<consensus::TicketTransaction> build_ticket(const consensus::ConsensusState& state,
                                                       const std::set<consensus::OutPoint>& reserved,
                                                       const TicketRequest& request) const;
    Outcome<UnsignedTicket> assemble_ticket(const consensus::ConsensusState& state,
                                            const std::set<consensus::OutPoint>& reserved,
                                            const TicketRequest& request) const;
    Outcome<consensus::TicketTransaction> build_ticket_from_inputs(const consensus::ConsensusState& state,
                                                                   const TicketRequest& request, std::uint64_t need,
                                                                   const std::vector<SelectedInput>& inputs,
                                                                   std::uint64_t total,
                                                                   const std::optional<Hash32>& change_owner) const;
    Outcome<UnsignedTicket> assemble_ticket_from_inputs(const consensus::ConsensusState& state,
                                                        const TicketRequest& request, std::uint64_t need,
                                                        const std::vector<SelectedInput>& inputs, std::uint64_t total,
                                                        const std::optional<Hash32>& change_owner) const;
    Outcome<consensus::TicketTransaction> sign_ticket(const UnsignedTicket& ticket) const;
    // The Ledger miner's automatic ticket; its change pays the root address.
    Outcome<consensus::TicketTransaction> build_consolidating_ticket(const consensus::ConsensusState& state,
                                                                     const std::set<consensus::OutPoint>& reserved,
                                                                     const TicketRequest& request) const;
    Outcome<UnsignedTicket> assemble_consolidating_ticket(const consensus::ConsensusState& state,
                                                          const std::set<consensus::OutPoint>& reserved,
                                                          const TicketRequest& request) const;

    // Spends one HTLC output with the swap key of its payment hash to a fresh
    // change key; moves the cursor only once every check has passed. The
    // assembly is the same spend before its signature (sign_transfer signs it).
    Outcome<UnsignedTransfer> assemble_htlc_spend(const consensus::ConsensusState& state,
                                                  const std::set<consensus::OutPoint>& reserved,
                                                  const consensus::OutPoint& outpoint,
                                                  const consensus::HtlcCondition& condition,
                                                  const HtlcSpendBranch& branch, std::uint64_t fee) const;
    Outcome<consensus::Transaction> build_htlc_spend(const consensus::ConsensusState& state,
                                                     const std::set<consensus::OutPoint>& reserved,
                                                     const consensus::OutPoint& outpoint,
                                                     const consensus::HtlcCondition& condition,
                                                     const HtlcSpendBranch& branch, std::uint64_t fee) const;

    // Signs a Ledger candidate with the root key, replacing any signature.
    Outcome<consensus::Sidecar> sign_candidate(consensus::Sidecar sidecar) const;

    // Build against the locked node's active tip and hand the result to its
    // pool. A failed build or a refusal puts the change cursor back where the
    // sync left it, so the next submission hands out the same change key.
    template <class LockedNode>
    Outcome<Submitted> submit_transaction(LockedNode& node, const Hash32& recipient, std::uint64_t amount,
                                          std::uint64_t fee) const {
        return submit_built(node, [&](const consensus::ConsensusState& tip, const std::set<consensus::OutPoint>& reserved) {
            return build_transaction(tip, reserved, recipient, amount, fee);
        });
    }
    template <class LockedNode>
    Outcome<Submitted> submit_ticket(LockedNode& node, const TicketRequest& request) const {
        return submit_built(node, [&](const consensus::ConsensusState& tip, const std::set<consensus::OutPoint>& reserved) {
            return build_ticket(tip, reserved, request);
        });
    }

    template <class LockedNode>
    Outcome<Submitted> submit_htlc_spend(LockedNode& node, const consensus::OutPoint& outpoint,
                                         const consensus::HtlcCondition& condition, const HtlcSpendBranch& branch,
                                         std::uint64_t fee) const {
        return submit_built(node, [&](const consensus::ConsensusState& tip, const std::set<consensus::OutPoint>& reserved) {
            return build_htlc_spend(tip, reserved, outpoint, condition, branch, fee);
        });
    }

    // Whole-value reads and writes: the callers run under the node lock, which
    // orders them; submissions put back the value read before a failed build.
    std::uint32_t change_cursor() const { return change_cursor_.load(std::memory_order_relaxed); }
    void set_change_cursor(std::uint32_t value) const { change_cursor_.store(value, std::memory_order_relaxed); }

private:
    template <class Input>
    static std::vector<consensus::OutPoint> outpoints_of(const std::vector<Input>& inputs) {
        std::vector<consensus::OutPoint> out;
        out.reserve(inputs.size());
        for (const Input& input : inputs) out.push_back(input.previous_output);
        return out;
    }
    // The value of the output each input spends, in input order; `missing`
    // names an input the state lacks.
    template <class Input>
    static Outcome<std::vector<std::uint64_t>> spent_values(const consensus::ConsensusState& state,
                                                            const std::vector<Input>& inputs, const char* missing) {
        std::vector<std::uint64_t> spent;
        spent.reserve(inputs.size());
        for (const Input& input : inputs) {
            const consensus::Output* output = state.utxos.find(input.previous_output);
            if (output == nullptr) return fail(missing);
            spent.push_back(output->value);
        }
        return spent;
    }
    static std::vector<consensus::OutPoint> chosen_inputs(const UnsignedTransfer& t) {
        return outpoints_of(t.transaction.inputs);
    }
    static std::vector<consensus::OutPoint> chosen_inputs(const UnsignedTicket& t) { return outpoints_of(t.ticket.inputs); }
    static Hash32 entry_id(const consensus::Transaction& tx) { return consensus::transaction_id(tx); }
    static Hash32 entry_id(const consensus::TicketTransaction& ticket) { return ticket.id(); }
    static auto admit(auto& node, consensus::Transaction tx) { return node.submit_transaction(std::move(tx)); }
    static auto admit(auto& node, consensus::TicketTransaction ticket) { return node.submit_ticket(std::move(ticket)); }

    template <class LockedNode, class Build>
    Outcome<Submitted> submit_built(LockedNode& node, Build&& build) const {
        sync_change_cursor(node);
        const std::uint32_t cursor = change_cursor();
        const std::set<consensus::OutPoint> reserved = held_.with_held_inputs(node.reserved_inputs());
        auto built = build(node.tip_state(), reserved);
        if (!built) {
            set_change_cursor(cursor);
            return Unexpected{std::move(built).error()};
        }
        const Hash32 id = entry_id(*built);
        auto admitted = admit(node, std::move(*built));
        if (!admitted) {
            set_change_cursor(cursor);
            return Unexpected{std::move(admitted).error()};
        }
        return Submitted{id, *admitted};
    }

    SigningKey root_key_;
    mutable std::shared_mutex key_cache_lock_;
    mutable KeyMap key_cache_;
    mutable std::vector<Hash32> receive_addresses_;
    mutable std::vector<Hash32> change_addresses_;
    mutable std::atomic<std::uint32_t> change_cursor_{0};
    HeldSpends held_;
};

// The operator's ticket quote: none without an unlocked wallet, else the
// largest automatic ticket budget on the tip at a fee of one base unit.
template <class LockedNode>
Outcome<std::optional<std::uint64_t>> ticket_quote(const Wallet* wallet, const consensus::ConsensusState& tip,
                                                   const LockedNode& node) {
    if (wallet == nullptr) return std::optional<std::uint64_t>{};
    const std::set<consensus::OutPoint> reserved = node.reserved_inputs();
    return std::optional<std::uint64_t>{OZRA_TRY(wallet->maximum_consolidating_ticket_budget(tip, reserved, 1))};
}

}  // namespace ozra::app::wallet_commands

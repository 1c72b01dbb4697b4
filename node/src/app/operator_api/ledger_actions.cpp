/*
 * Carries out the operator's ledger requests: plain transfers, HTLC locks and spends, swap keys
 * and mining tickets. A handler gathers the unlocked wallet and the decoded request, then packs
 * its coin choice into a `prepare` callback that runs once the node mutex is held. admit_prepared
 * drives that callback, signs outside the mutex and admits the result under a second hold;
 * swap_key alone needs no node. Failures travel as Answer values, so the first failing step ends
 * the request with its own status and message.
 */
#include "app/operator_api/ledger_actions.hpp"

#include <utility>

#include "app/consensus_node/check_outside.hpp"
#include "base/checked_math.hpp"
#include "base/hex.hpp"
#include "consensus/ed25519.hpp"
#include "consensus/hashing.hpp"
#include "json/writer.hpp"

namespace ozra::app::operator_api {

using wallet_commands::Wallet;

// An empty std::function counts as locked too, so a context without a wallet source answers 423
// instead of throwing. The shared pointer keeps the wallet alive across the suspensions of the
// coroutine that holds it.
Answer<std::shared_ptr<const Wallet>> take_unlocked(const UnlockedWallet& wallet) {
    std::shared_ptr<const Wallet> unlocked = wallet ? wallet() : nullptr;
    if (!unlocked) return refuse(423, "wallet is locked");
    return unlocked;
}

Answer<void> check_htlc_lock(const consensus::HtlcCondition& condition, std::uint64_t tip_height,
                             const Hash32& own_swap_key, const consensus::ChainParams& network) {
    // Activation is judged two Heartbeats behind the tip: at tip 100 the value is 98, so an
    // activation height of 98 passes and 99 is refused. Below height 2 the unsigned subtraction
    // would wrap to a huge number and pass the test, hence the clamp to 0.
    const std::uint64_t settled = tip_height < 2 ? 0 : tip_height - 2;
    if (settled < network.v4_transaction_height)
        return refuse(400, "HTLCs can be spent from Heartbeat " + std::to_string(network.v4_transaction_height) +
                               " on; lock one after that");
    // Both ends are inclusive: at tip 1,000 the timeout may be 1,060 to 41,320. Saturation keeps a
    // sum near the top of the range from wrapping to a small height.
    const std::uint64_t lowest = saturating_add(tip_height, HTLC_TIMEOUT_MIN_DISTANCE);
    const std::uint64_t highest = saturating_add(tip_height, HTLC_TIMEOUT_MAX_DISTANCE);
    if (condition.timeout_height < lowest || condition.timeout_height > highest)
        return refuse(400, "the HTLC timeout must lie between Heartbeat " + std::to_string(lowest) + " and " +
                               std::to_string(highest));
    // No signature can verify under a key that does not decode to a curve point, so the claim
    // branch of such a lock could never be used.
    if (!consensus::ed25519_public_key_decodes(condition.recipient.public_key))
        return refuse(400, "the HTLC recipient is not a valid Ed25519 public key");
    // lock_htlc puts this wallet's swap key on the refund side, so an equal recipient would leave
    // both branches with one owner.
    if (condition.recipient.public_key == own_swap_key)
        return refuse(400, "the HTLC recipient must be the counterparty's key, not this wallet's");
    return {};
}

// Presence alone decides for a refund: even an empty preimage text is refused there. A claim's
// preimage is only decoded at this step, not compared with a payment hash.
Answer<wallet_commands::HtlcSpendBranch> htlc_spend_branch(bool claim, const std::optional<std::string>& preimage) {
    if (!claim) {
        if (preimage) return refuse(400, "a refund takes no preimage");
        return wallet_commands::HtlcSpendBranch{wallet_commands::HtlcRefund{}};
    }
    if (!preimage) return refuse(400, "claiming an HTLC needs its preimage");
    auto decoded = decode_hex_32_or_400(*preimage, "preimage");
    if (!decoded) return Unexpected{std::move(decoded).error()};
    return wallet_commands::HtlcSpendBranch{wallet_commands::HtlcClaim{*decoded}};
}

namespace {

// What a prepared transfer or ticket is signed from, and how it is signed.
const wallet_commands::UnsignedTransfer& unsigned_of(const wallet_commands::PreparedTransfer& p) { return p.transfer; }
const wallet_commands::UnsignedTicket& unsigned_of(const wallet_commands::PreparedTicket& p) { return p.ticket; }
// These overload pairs hide the differences between transfers and tickets, so that admit_prepared
// is written once. A further kind of entry needs its own unsigned_of, sign, id_of and admit.
Outcome<consensus::Transaction> sign(const Wallet& wallet, const wallet_commands::UnsignedTransfer& transfer) {
    return wallet.sign_transfer(transfer);
}
Outcome<consensus::TicketTransaction> sign(const Wallet& wallet, const wallet_commands::UnsignedTicket& ticket) {
    return wallet.sign_ticket(ticket);
}
Hash32 id_of(const consensus::Transaction& tx) { return consensus::transaction_id(tx); }
Hash32 id_of(const consensus::TicketTransaction& ticket) { return ticket.id(); }
auto admit(consensus_node::Node& node, consensus::Transaction tx) { return node.submit_transaction(std::move(tx)); }
auto admit(consensus_node::Node& node, consensus::TicketTransaction ticket) {
    return node.submit_ticket(std::move(ticket));
}

// A transfer or ticket chosen by `prepare` under one hold of the node mutex,
// signed and checked outside it against the tip it was chosen on, and
// admitted under the next hold with the check's verdict standing in for
// admission's own. The chosen inputs and change address stay held in between,
// so concurrent submissions choose apart.
template <class Prepared>
using Prepare = std::function<Answer<Prepared>(consensus_node::Node&)>;

// Keeps only the error's message; whatever made the wallet refuse the choice, the caller sees a
// 400.
template <class Prepared>
Answer<Prepared> chosen_or_400(Outcome<Prepared> chosen) {
    if (!chosen) return refuse(400, chosen.error().message());
    return std::move(*chosen);
}

// Takes everything by value: the caller names the call before awaiting it.
template <class Prepared>
boost::asio::awaitable<Answer<wallet_commands::Submitted>> admit_prepared(LedgerContext context,
                                                                          std::shared_ptr<const Wallet> wallet,
                                                                          Prepare<Prepared> prepare) {
    // Both are filled under the first hold and used after it ends, so they live outside the block
    // that owns the guard.
    std::optional<Prepared> prepared;
    consensus_node::TipSnapshot tip;
    {
        auto node = co_await context.node->lock();
        auto chosen = prepare(*node);
        // Nothing was prepared here, so there is no change key to put back, unlike in the later
        // failures.
        if (!chosen) co_return Unexpected{std::move(chosen).error()};
        prepared.emplace(std::move(*chosen));
        // Taken under the same hold as the choice; a snapshot from a later hold could describe a
        // tip on which the chosen inputs no longer stand.
        tip = node->tip_snapshot();
    }
    using Unsigned = std::decay_t<decltype(unsigned_of(*prepared))>;
    // The job owns a share of the wallet and its own copy of the unsigned item, so it does not
    // reach into this coroutine's frame. `prepared` itself stays behind, as the failure paths need
    // it.
    auto sign_job = [wallet, unsigned_item = std::make_shared<const Unsigned>(unsigned_of(*prepared))] {
        return sign(*wallet, *unsigned_item);
    };
    auto checking = consensus_node::sign_and_check_outside(std::move(sign_job), std::move(tip));
    auto checked = co_await std::move(checking);

    // Locked before the outcome is looked at, so the change key is put back under the node mutex
    // on either failure.
    auto node = co_await context.node->lock();
    if (!checked.item) {
        wallet->put_back_change_key(*prepared);
        co_return refuse(400, checked.item.error().message());
    }
    // Must come before admit and within the same hold, so the verdict is there when the node
    // admits the item.
    node->offer_verdict(std::move(*checked.verdict));
    // Computed first because the next line moves the item away.
    const Hash32 id = id_of(*checked.item);
    auto admitted = admit(*node, std::move(*checked.item));
    if (!admitted) {
        wallet->put_back_change_key(*prepared);
        co_return refuse(400, admitted.error().message());
    }
    co_return wallet_commands::Submitted{id, *admitted};
}

// The admitted transfer's id and fee as the answer.
template <class Prepared>
boost::asio::awaitable<Answer<std::string>> admit_and_answer(LedgerContext context, std::shared_ptr<const Wallet> wallet,
                                                             Prepare<Prepared> prepare) {
    auto admitting = admit_prepared(std::move(context), std::move(wallet), std::move(prepare));
    auto submitted = co_await std::move(admitting);
    if (!submitted) co_return Unexpected{std::move(submitted).error()};
    co_return submission_json(submitted->id, submitted->fee);
}

}  // namespace

boost::asio::awaitable<Answer<std::string>> submit_transaction(LedgerContext context, LedgerTransactionRequest request) {
    auto wallet = take_unlocked(context.wallet);
    if (!wallet) co_return Unexpected{std::move(wallet).error()};
    auto recipient = decode_hex_32_or_400(request.recipient, "recipient");
    if (!recipient) co_return Unexpected{std::move(recipient).error()};
    // Holds copies of all it needs, as it runs later, inside admit_prepared. Amount and fee are
    // not examined here; the wallet's refusal of them becomes a 400.
    const Prepare<wallet_commands::PreparedTransfer> prepare = [wallet = *wallet, to = *recipient,
                                                                request](consensus_node::Node& node) {
        return chosen_or_400(wallet->prepare_transfer(node, to, request.amount, request.fee));
    };
    auto answering = admit_and_answer(context, *wallet, prepare);
    co_return co_await std::move(answering);
}

// The key depends on the wallet and the payment hash, and lock_htlc derives its own key by the
// same call, so the key told here is the one a lock with that hash uses. The wallet is asked for
// first: while it is locked, even a malformed hash answers 423.
boost::asio::awaitable<Answer<std::string>> swap_key(LedgerContext context, SwapKeyRequest request) {
    auto wallet = take_unlocked(context.wallet);
    if (!wallet) co_return Unexpected{std::move(wallet).error()};
    auto payment_hash = decode_hex_32_or_400(request.payment_hash, "payment hash");
    if (!payment_hash) co_return Unexpected{std::move(payment_hash).error()};
    const Hash32 public_key = (*wallet)->swap_signing_key(*payment_hash).public_key();
    co_return "{\"public_key\":\"" + hex(public_key) + "\"}";
}

boost::asio::awaitable<Answer<std::string>> lock_htlc(LedgerContext context, HtlcLockRequest request) {
    auto wallet = take_unlocked(context.wallet);
    if (!wallet) co_return Unexpected{std::move(wallet).error()};
    auto payment_hash = decode_hex_32_or_400(request.payment_hash, "payment hash");
    if (!payment_hash) co_return Unexpected{std::move(payment_hash).error()};
    auto recipient = decode_hex_32_or_400(request.recipient, "recipient key");
    if (!recipient) co_return Unexpected{std::move(recipient).error()};
    const Hash32 own_swap_key = (*wallet)->swap_signing_key(*payment_hash).public_key();
    // The counterparty's key goes first, as recipient, and this wallet's second, as refund;
    // swapping them would reverse who may claim.
    const consensus::HtlcCondition condition{*payment_hash, consensus::KeyRef{0, *recipient},
                                             consensus::KeyRef{0, own_swap_key}, request.timeout_height};

    // A lock is an ordinary transfer paid to the address of its condition, so it needs no separate
    // prepare call in the wallet.
    const Hash32 owner = consensus::Condition{condition}.address();
    // The lock is checked in here because the tip height is read under the mutex: the timeout
    // window and the coin choice then refer to one tip.
    const Prepare<wallet_commands::PreparedTransfer> prepare = [wallet = *wallet, condition, own_swap_key, owner,
                             request](consensus_node::Node& node) -> Answer<wallet_commands::PreparedTransfer> {
        if (auto checked = check_htlc_lock(condition, node.tip_state().height, own_swap_key, consensus::chain_params());
            !checked)
            return Unexpected{std::move(checked).error()};
        return chosen_or_400(wallet->prepare_transfer(node, owner, request.amount, request.fee));
    };
    auto admitting = admit_prepared(context, *wallet, prepare);
    auto submitted = co_await std::move(admitting);
    if (!submitted) co_return Unexpected{std::move(submitted).error()};

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(hex(submitted->id));
    w.key("fee");
    w.unsigned_integer(submitted->fee);
    // Callers hand this index back as `output_index` when spending. The fixed 0 relies on
    // prepare_transfer placing the payment ahead of any change.
    w.key("output_index");
    w.unsigned_integer(0);
    w.key("address");
    w.string(hex(owner));
    w.key("condition");
    // spend_htlc asks for the whole condition again, so the answer returns it in the form that
    // request takes.
    json::write(w, HtlcConditionJson::from_condition(condition));
    w.end_object();
    co_return out;
}

// The branch is settled before the wallet is asked for, so a claim without a preimage answers 400
// even while the wallet is locked.
boost::asio::awaitable<Answer<std::string>> spend_htlc(LedgerContext context, HtlcSpendRequest request, bool claim) {
    auto branch = htlc_spend_branch(claim, request.preimage);
    if (!branch) co_return Unexpected{std::move(branch).error()};
    auto wallet = take_unlocked(context.wallet);
    if (!wallet) co_return Unexpected{std::move(wallet).error()};
    auto transaction_id = decode_hex_32_or_400(request.transaction_id, "transaction id");
    if (!transaction_id) co_return Unexpected{std::move(transaction_id).error()};
    auto condition = request.condition.to_condition();
    if (!condition) co_return Unexpected{std::move(condition).error()};

    const consensus::OutPoint outpoint{*transaction_id, request.output_index};
    const Prepare<wallet_commands::PreparedTransfer> prepare = [wallet = *wallet, outpoint, htlc = *condition,
                                                                spend = *branch,
                             fee = request.fee](consensus_node::Node& node) {
        return chosen_or_400(wallet->prepare_htlc_spend(node, outpoint, htlc, spend, fee));
    };
    auto answering = admit_and_answer(context, *wallet, prepare);
    co_return co_await std::move(answering);
}

boost::asio::awaitable<Answer<std::string>> submit_ticket(LedgerContext context, MiningTicketRequest request) {
    auto wallet = take_unlocked(context.wallet);
    if (!wallet) co_return Unexpected{std::move(wallet).error()};
    // Drawn before the node mutex: nobody waits on the random source.
    const std::optional<Hash32> seed = context.random_seed();
    // A 500, since the request itself is not at fault; no ticket is built without a seed.
    if (!seed) co_return refuse(500, "secure randomness is unavailable");
    // Tickets use the wallet's root key, not a swap key. Budget, duration and fee pass on as
    // given, for prepare_ticket to judge.
    const wallet_commands::TicketRequest ticket{(*wallet)->root_key().public_key(), *seed, request.budget,
                                                request.duration, request.fee};
    const Prepare<wallet_commands::PreparedTicket> prepare = [wallet = *wallet, ticket](consensus_node::Node& node) {
        return chosen_or_400(wallet->prepare_ticket(node, ticket));
    };
    auto answering = admit_and_answer(context, *wallet, prepare);
    co_return co_await std::move(answering);
}

}  // namespace ozra::app::operator_api

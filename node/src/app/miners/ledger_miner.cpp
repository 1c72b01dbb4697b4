/*
 * Runs the wallet's Ledger duties as one coroutine loop: a pass signs and submits candidates for
 * winning tickets, then, if the switch is still on, buys at most one automatic ticket. Both duties
 * read the node under its mutex, release it while signatures are made and checked, and lock again
 * to submit. The tip may move between the two holds, so the node's answer at submission decides.
 * The shared switches hold the last automatic ticket's height, which spaces the purchases and is
 * stored only once the ticket is seen in the pool.
 */
#include "app/miners/ledger_miner.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/consensus_local_state/preferences.hpp"
#include "app/consensus_node/check_outside.hpp"
#include "app/consensus_node/prepared_heartbeat.hpp"
#include "app/runtime/blocking.hpp"
#include "app/mining_policy/ticket_budget.hpp"
#include "base/checked_math.hpp"
#include "base/line_writer.hpp"
#include "consensus/hashing.hpp"

namespace ozra::app::miners {

namespace asio = boost::asio;
using consensus::Sidecar;
using consensus::Transaction;

// The seed is handed out only after getentropy has filled all 32 bytes; a failure gives nothing,
// so the zeroed array can't be taken for randomness. One call accepts up to 256 bytes, so no loop
// is needed.
RandomSeed system_random_seed() {
    return []() -> std::optional<Hash32> {
        Hash32 seed{};
        if (::getentropy(seed.data(), seed.size()) != 0) return std::nullopt;
        return seed;
    };
}

std::vector<Sidecar> winning_candidates(const consensus_node::Node& node, const wallet_commands::Wallet& wallet) {
    const auto winners = node.next_winners();
    if (!winners) {
        print_error_line("building signed Ledger candidate failed: " +
                         Error(winners.error()).context("selecting signed Ledger candidate winner").chain());
        return {};
    }
    const consensus::InclusionWinners& next = **winners;
    // A deadline winner rules out candidates even when the list of winners is not empty.
    if (next.deadline_winner || next.winners.empty()) return {};

    const Hash32& root = wallet.root_key().public_key();
    std::map<std::uint64_t, std::vector<Transaction>> batches;
    std::vector<Sidecar> built;
    for (const consensus::Winner& winner : next.winners) {
        if (winner.mining_public_key != root) continue;
        // Transactions are selected once per lottery height, so two of the wallet's winners at one
        // height share a batch. An empty batch is remembered too, and its winners get no
        // candidate.
        auto batch = batches.find(winner.lottery_height);
        if (batch == batches.end())
            batch = batches.emplace(winner.lottery_height, node.select_ledger_transactions(winner.lottery_height)).first;
        if (batch->second.empty()) continue;
        built.push_back(consensus_node::unsigned_candidate(winner, batch->second));
    }
    return built;
}

// Needs no node, only the snapshot, and so can run without the mutex. A failed signature stays in
// the result as an error without a verdict; submit_signed_candidates reports it and goes on with
// the rest.
std::vector<SignedCandidate> sign_candidates(const wallet_commands::Wallet& wallet, std::vector<Sidecar> built,
                                             consensus_node::TipSnapshot tip) {
    consensus_node::fill_next_winners(tip);
    std::vector<SignedCandidate> out;
    out.reserve(built.size());
    for (Sidecar& candidate : built) {
        SignedCandidate one{wallet.sign_candidate(std::move(candidate)), std::nullopt};
        if (one.candidate) one.verdict.emplace(consensus_node::check_against(tip, *one.candidate));
        out.push_back(std::move(one));
    }
    return out;
}

std::vector<Sidecar> submit_signed_candidates(consensus_node::Node& node, std::vector<SignedCandidate> signed_candidates) {
    std::vector<Sidecar> accepted;
    for (SignedCandidate& one : signed_candidates) {
        if (!one.candidate) {
            print_error_line("signing Ledger candidate failed: " + one.candidate.error().chain());
            continue;
        }
        // The verdict has to reach the node before its candidate does, or it would come too late
        // for this submission.
        if (one.verdict) node.offer_verdict(std::move(*one.verdict));
        const auto admitted = node.submit_candidate(*one.candidate);
        if (!admitted) {
            print_error_line("submitting signed Ledger candidate failed: " + admitted.error().chain());
        } else if (*admitted) {
            // A false answer is a refusal without an error: the candidate is left out of the
            // result and no line is printed.
            accepted.push_back(std::move(*one.candidate));
        }
    }
    return accepted;
}

std::vector<Sidecar> sign_winning_candidates(consensus_node::Node& node, const wallet_commands::Wallet& wallet) {
    std::vector<Sidecar> built = winning_candidates(node, wallet);
    if (built.empty()) return {};
    return submit_signed_candidates(node, sign_candidates(wallet, std::move(built), node.tip_snapshot()));
}

asio::awaitable<void> submit_winning_candidates(node_tasks::SharedNode shared,
                                                std::shared_ptr<const wallet_commands::Wallet> owner) {
    std::vector<Sidecar> built;
    consensus_node::TipSnapshot tip;
    {
        auto node = co_await shared->lock();
        built = winning_candidates(*node, *owner);
        if (built.empty()) co_return;
        tip = node->tip_snapshot();
    }
    // Shared between the job and this coroutine, and copied rather than moved into
    // sign_candidates: if the job is dropped, the fallback below still finds the candidates and
    // the snapshot whole.
    auto work = std::make_shared<std::pair<std::vector<Sidecar>, consensus_node::TipSnapshot>>(std::move(built),
                                                                                               std::move(tip));
    auto job = [owner, work] { return sign_candidates(*owner, work->first, work->second); };
    std::vector<SignedCandidate> signed_candidates;
    try {
        signed_candidates = co_await runtime::run_blocking(std::move(job));
    } catch (const runtime::BlockingJobDropped&) {
        // Shutting down: still signed and checked outside the mutex.
        signed_candidates = sign_candidates(*owner, work->first, work->second);
    }
    auto node = co_await shared->lock();
    (void)submit_signed_candidates(*node, std::move(signed_candidates));
}

// The miner, path and seed are references held across suspensions, so the caller must keep them
// alive until this coroutine ends. Awaiting it in place, as run_ledger_miner does, ensures that;
// spawning it detached would not.
asio::awaitable<void> make_automatic_ticket(const LedgerMiner& miner,
                                            std::shared_ptr<const wallet_commands::Wallet> owner,
                                            const std::filesystem::path& mining_file, const Hash32& seed) {
    const wallet_commands::Wallet& wallet = *owner;
    auto node = co_await miner.node->lock();
    const consensus::ConsensusState& tip = node->tip_state();
    // Copied because the tip is a reference into the node, not to be read once the mutex is
    // released, while the height is stored after that.
    const std::uint64_t height = tip.height;
    const Hash32& root = wallet.root_key().public_key();

    const std::uint64_t last = miner.switches->ledger_last_ticket_height.load();
    // The stored value is the ticket's tip height plus one. A ticket bought at tip 100 stores 101
    // and blocks while the height is below 110, so nine Heartbeats, 101 to 109, are passed over.
    const bool blocked = last != 0 && height < saturating_add(last, AUTOMATIC_TICKET_SPACING);
    const std::vector<consensus::TicketTransaction> pending = node->pending_tickets();
    // One pending ticket of this wallet is enough to wait, whatever the spacing says.
    if (std::any_of(pending.begin(), pending.end(),
                    [&](const consensus::TicketTransaction& t) { return t.mining_public_key == root; }))
        co_return;
    if (blocked) co_return;

    std::vector<Hash32> pending_keys;
    pending_keys.reserve(pending.size());
    for (const auto& ticket : pending) pending_keys.push_back(ticket.mining_public_key);
    const auto budget = mining_policy::automatic_ticket_budget(tip, pending_keys, root, AUTOMATIC_TICKET_DURATION);
    if (!budget) {
        print_error_line("calculating continuous Ledger budget failed: " + budget.error().to_string());
        co_return;
    }
    const auto minimum = mining_policy::automatic_ticket_minimum(tip, AUTOMATIC_TICKET_DURATION);
    if (!minimum) {
        print_error_line("calculating continuous Ledger minimum failed: " + minimum.error().to_string());
        co_return;
    }
    const std::set<consensus::OutPoint> reserved = node->reserved_inputs();
    const auto available = wallet.maximum_consolidating_ticket_budget(tip, reserved, AUTOMATIC_TICKET_FEE);
    if (!available) {
        print_error_line("calculating available Ledger budget failed: " + available.error().chain());
        co_return;
    }
    // The budget is never below this minimum, so once the balance reaches it the smaller of the
    // two does as well: with minimum 1,000,000, budget 5,000,000 and 3,000,000 available, the
    // ticket gets 3,000,000.
    if (*available < *minimum) {
        print_error_line("continuous Ledger ticket skipped: insufficient available balance");
        co_return;
    }

    // Chosen and held under this hold, signed and checked outside the mutex,
    // admitted under the next.
    const wallet_commands::TicketRequest request{root, seed, std::min(*budget, *available), AUTOMATIC_TICKET_DURATION,
                                                 AUTOMATIC_TICKET_FEE};
    auto prepared = wallet.prepare_consolidating_ticket(*node, request);
    if (!prepared) {
        print_error_line("continuous Ledger ticket skipped: " + prepared.error().chain());
        co_return;
    }
    // Taken under the same hold that prepared the ticket, so the check outside the mutex runs
    // against the tip the ticket was built on.
    consensus_node::TipSnapshot snapshot = node->tip_snapshot();
    node.unlock();
    // The job gets its own copy of the ticket, because the prepared one must stay here for
    // put_back_change_key if admission fails.
    auto sign_job = [owner, chosen = std::make_shared<const wallet_commands::UnsignedTicket>(prepared->ticket)] {
        return owner->sign_ticket(*chosen);
    };
    auto checking = consensus_node::sign_and_check_outside(std::move(sign_job), std::move(snapshot));
    auto checked = co_await std::move(checking);

    node = co_await miner.node->lock();
    // A signing error is carried into the admission result, so that it and a refused submission
    // share the cleanup below. The 0 is only a placeholder until submit_ticket answers.
    Outcome<std::uint64_t> admitted = checked.item ? Outcome<std::uint64_t>(0) : Unexpected{checked.item.error()};
    Hash32 id{};
    if (checked.item) {
        node->offer_verdict(std::move(*checked.verdict));
        // Read before the ticket is moved into the node; the pool lookup below needs it.
        id = checked.item->id();
        admitted = node->submit_ticket(std::move(*checked.item));
    }
    if (!admitted) {
        // Preparation took a change key from the wallet; each failure after that point has to
        // return it.
        wallet.put_back_change_key(*prepared);
        print_error_line("continuous Ledger ticket skipped: " + admitted.error().chain());
        co_return;
    }
    // Admission without an error is not enough: a ticket absent from the pool must not start the
    // spacing, so the height stays as it was.
    if (!node->ticket_pool().contains(id)) co_return;
    // Released before the file is written, so that the disk never holds up other users of the
    // node.
    node.unlock();

    miner.switches->ledger_last_ticket_height.store(saturating_add(height, 1));
    miner.height_stored();
    // The height is read back from memory inside the file's lock: a reset by
    // the Ledger switch since the store above must not be contradicted.
    const Status saved = adapters::consensus_local_state::save_mining_from(
        mining_file, [&] { return miner.switches->saved_form(); });
    // If the save fails, the height in memory still spaces the tickets of this run.
    if (!saved) print_error_line("saving continuous Ledger mining state failed: " + saved.error().chain());
}

asio::awaitable<void> run_ledger_miner(LedgerMiner miner) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The pause comes first, so every early continue below waits as well and the loop can't
        // spin.
        asio::steady_timer timer(executor, miner.pass_pause);
        co_await timer.async_wait(asio::use_awaitable);

        const WalletAccess access = miner.wallet();
        if (!access.wallet) {
            // Clears the switch in memory only; this path does not write mining.json.
            miner.switches->ledger_enabled.store(false);
            continue;
        }
        const std::filesystem::path mining_file = access.wallet_file.parent_path() / "mining.json";
        // Comes before the switch is read: candidates for tickets already won are signed even with
        // continuous mining off.
        auto candidates = submit_winning_candidates(miner.node, access.wallet);
        co_await std::move(candidates);
        // Read after the await, so switching off during the signing still prevents a purchase in
        // this pass.
        if (!miner.switches->ledger_enabled.load()) continue;

        const auto seed = miner.random_seed();
        if (!seed) {
            print_error_line("continuous Ledger mining needs secure randomness");
            continue;
        }
        co_await make_automatic_ticket(miner, access.wallet, mining_file, *seed);
    }
}

}  // namespace ozra::app::miners

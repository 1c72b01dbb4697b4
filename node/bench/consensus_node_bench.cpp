// The node's pools under full load, each beside the bare consensus work it
// cannot go below: admitting 10,000 one-input transactions against checking
// them alone; evicting from a full pool against admitting into one with room;
// preparing the next Heartbeat work on a full ticket pool against validating
// its tickets one by one; and a one-block reorganisation with full pools
// against re-checking every member (4,096 tickets and 7,904 transactions:
// one block splits 12,000 outputs). Each figure is also the time the node
// mutex is held for that operation.
//
// The fixture chain has too few outputs to fill a pool, so setup mines one
// block on main height 29 whose Ledger block splits the miner's payouts into
// 12,000 outputs of a bench key, then three empty blocks for the reorganisation
// (about 2^26 hashes each; a few seconds on four threads, once per run).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/chain_fixture.hpp"
#include "../tests/support/test_keys.hpp"
#include <chrono>

#include "adapters/consensus_peer/session.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus/block_template.hpp"
#include "consensus/hashing.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/signing.hpp"
#include "consensus/tickets.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ozra::test::TempDir;
using namespace ozra;
using namespace ozra::consensus;
using app::consensus_node::Node;
using test_support::TestKey;

using ozra::testing::NO_CLOCK;
constexpr std::size_t SPLIT_OUTPUTS = 12'000;
constexpr std::size_t POOL_TRANSACTIONS = 10'000;
constexpr std::size_t POOL_TICKETS = 4'096;

template <class T>
T need(CResult<T> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().to_string());
    return std::move(r).value();
}

const TestKey& miner() {
    static const TestKey key(tagged_hash("OZRA-FIXTURE-KEY", as_bytes("miner")));
    return key;
}
const TestKey& bench_key() {
    static const TestKey key(std::uint8_t{91});
    return key;
}
Hash32 address(const TestKey& key) { return key_address(key.public_key()); }

// Spends `inputs` (all of `payer`) into `outputs`, signed.
Transaction signed_transaction(const TestKey& payer, const std::vector<std::pair<OutPoint, Output>>& inputs,
                               std::vector<Output> outputs) {
    Transaction tx;
    std::vector<std::uint64_t> values;
    for (const auto& [outpoint, output] : inputs) {
        tx.inputs.push_back(Input{outpoint, Condition{KeyRef{0, payer.public_key()}}, Witness{Witness::Key{}}});
        values.push_back(output.value);
    }
    tx.outputs = std::move(outputs);
    const SigningDigests digests = need(tx.signing_digests(values), "digests");
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        std::get<Witness::Key>(tx.inputs[i].witness.value).signature = payer.sign(need(digests.digest(i), "digest"));
    }
    return tx;
}

TicketTransaction signed_ticket(const TestKey& payer, const std::pair<OutPoint, Output>& input, std::uint64_t budget,
                                std::uint64_t fee, std::uint64_t seed) {
    TicketTransaction t;
    t.inputs.push_back(TicketInput{input.first, payer.public_key(), {}});
    t.budget = budget;
    t.duration = 1;
    t.mining_public_key = payer.public_key();
    t.lottery_seed = tagged_hash("bench seed", as_bytes(std::to_string(seed)));
    t.change = Output{address(payer), input.second.value - budget - fee};
    const std::uint64_t values[] = {input.second.value};
    t.inputs[0].signature = payer.sign(need(need(t.signing_digests(values), "digests").digest(0), "digest"));
    return t;
}

HeartbeatBlock mine(const ConsensusState& parent, std::optional<Sidecar> sidecar, const Hash32& miner_key) {
    const std::atomic<bool> stop{false};
    auto mined = need(mine_child_until_with_counter(parent, parent.block_timestamp + 60, miner_key, {},
                                                    std::move(sidecar), 4, stop, nullptr),
                      "mining");
    if (!mined) throw std::runtime_error("nonce search stopped");
    return std::move(mined->block);
}

// Main heights 1..29 of the fixture, the split block S on them, then A on S
// and the heavier branch B, C on S.
struct BenchChain {
    std::vector<HeartbeatBlock> base;  // 1..29 and S
    HeartbeatBlock a, b, c;
};

const BenchChain& bench_chain() {
    static const BenchChain chain = [] {
        const auto& fixture = ozra::testing::chain_fixture();
        Chain replay = need(Chain::from_genesis(), "genesis");
        BenchChain out;
        for (const auto& block : fixture.main().first(29)) {
            need(replay.submit(block, NO_CLOCK), "replay");
            out.base.push_back(block);
        }
        const ConsensusState& tip = replay.tip();
        const InclusionWinners winners = need(inclusion_winners(tip, tip.height + 1), "winners");
        if (winners.winners.empty()) throw std::runtime_error("no winner at height 29");
        const Winner& w = winners.winners.front();

        std::vector<std::pair<OutPoint, Output>> funds;
        for (const auto& [outpoint, output] : tip.utxos) {
            if (output.owner == address(miner())) funds.emplace_back(outpoint, output);
        }
        std::sort(funds.begin(), funds.end(), [](const auto& x, const auto& y) { return x.second.value > y.second.value; });
        funds.resize(std::min<std::size_t>(funds.size(), 12));
        std::uint64_t total = 0;
        for (const auto& f : funds) total += f.second.value;
        const std::uint64_t each = (total - 1'000'000) / SPLIT_OUTPUTS;
        std::vector<Output> outputs(SPLIT_OUTPUTS, Output{address(bench_key()), each});
        const std::uint64_t rest = total - 1'000'000 - each * SPLIT_OUTPUTS;
        if (rest > 0) outputs.push_back(Output{address(miner()), rest});
        Sidecar split;
        split.header.version = CANDIDATE_VERSION;
        split.header.lottery_heartbeat = w.lottery_heartbeat;
        split.header.lottery_height = w.lottery_height;
        split.header.parent_anchor = w.parent_anchor;
        split.header.ticket_id = w.ticket_id;
        split.header.slot = w.slot;
        split.header.lottery_output = w.lottery_output;
        split.transactions.push_back(signed_transaction(miner(), funds, std::move(outputs)));
        split.header.transactions_root = merkle_root(std::vector<Hash32>{transaction_id(split.transactions[0])});
        split.header.signature = miner().sign(split.header.signing_digest());

        out.base.push_back(mine(tip, std::move(split), miner().public_key()));
        need(replay.submit(out.base.back(), NO_CLOCK), "split block");
        const ConsensusState s = replay.tip();
        out.a = mine(s, std::nullopt, miner().public_key());
        out.b = mine(s, std::nullopt, bench_key().public_key());
        need(replay.submit(out.b, NO_CLOCK), "b");
        out.c = mine(replay.tip(), std::nullopt, bench_key().public_key());
        return out;
    }();
    return chain;
}

Node open_bench_node(const TempDir& dir) {
    const BenchChain& chain = bench_chain();  // selects the testnet before the store reads it
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir.path() / "chain.sqlite3");
    Node node = std::move(Node::open(std::move(*store)).value());
    for (const HeartbeatBlock& block : chain.base) {
        if (!node.submit_block(block, NO_CLOCK)) throw std::runtime_error("bench chain refused");
    }
    return node;
}

std::vector<std::pair<OutPoint, Output>> bench_funds(const ConsensusState& state) {
    std::vector<std::pair<OutPoint, Output>> funds;
    for (const auto& [outpoint, output] : state.utxos) {
        if (output.owner == address(bench_key())) funds.emplace_back(outpoint, output);
    }
    return funds;
}

// One-input transfers, fee rising with the index; `salt` makes fresh
// signatures so that no run finds them in the signature cache.
std::vector<Transaction> transfers(const std::vector<std::pair<OutPoint, Output>>& funds, std::size_t first,
                                   std::size_t count, std::uint64_t base_fee, std::uint64_t salt) {
    std::vector<Transaction> txs;
    txs.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
        const std::uint64_t fee = base_fee + i + salt;
        txs.push_back(signed_transaction(bench_key(), {funds[i]},
                                         {Output{address(miner()), 10'000}, Output{address(bench_key()),
                                                                              funds[i].second.value - 10'000 - fee}}));
    }
    return txs;
}

void BM_AdmitTransactions_Node(benchmark::State& state) {
    TempDir dir;
    std::optional<Node> node;
    std::uint64_t salt = 0;
    for (auto _ : state) {
        state.PauseTiming();
        node.reset();
        TempDir fresh;
        node.emplace(open_bench_node(fresh));
        std::vector<Transaction> txs =
            transfers(bench_funds(node->tip_state()), 0, POOL_TRANSACTIONS, 1'000, ++salt * 20'000);
        state.ResumeTiming();
        for (Transaction& tx : txs) {
            if (!node->submit_transaction(std::move(tx))) state.SkipWithError("refused");
        }
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * POOL_TRANSACTIONS);
}
BENCHMARK(BM_AdmitTransactions_Node)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AdmitTransactions_BareCheck(benchmark::State& state) {
    TempDir dir;
    Node node = open_bench_node(dir);
    const ConsensusState& tip = node.tip_state();
    std::uint64_t salt = 1'000;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<Transaction> txs = transfers(bench_funds(tip), 0, POOL_TRANSACTIONS, 1'000, ++salt * 20'000);
        state.ResumeTiming();
        for (const Transaction& tx : txs) {
            benchmark::DoNotOptimize(check_pending_ledger_batch(tip, std::span<const Transaction>(&tx, 1), tip.height));
        }
    }
    state.SetItemsProcessed(state.iterations() * POOL_TRANSACTIONS);
}
BENCHMARK(BM_AdmitTransactions_BareCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

// A pool of 10,000 paying 1,000 + i; each newcomer pays more and evicts the
// cheapest. The baseline admits the same newcomers into a pool of 9,000.
void admit_newcomers(benchmark::State& state, std::size_t pool_size) {
    TempDir dir;
    Node node = open_bench_node(dir);
    const auto funds = bench_funds(node.tip_state());
    for (Transaction& tx : transfers(funds, 0, pool_size, 1'000, 0)) {
        if (!node.submit_transaction(std::move(tx))) throw std::runtime_error("filling refused");
    }
    std::vector<Transaction> newcomers = transfers(funds, POOL_TRANSACTIONS, SPLIT_OUTPUTS - POOL_TRANSACTIONS, 50'000, 0);
    // Warm signatures: the figure is the pool work, not the first verification.
    for (const Transaction& tx : newcomers) {
        (void)check_pending_ledger_batch(node.tip_state(), std::span<const Transaction>(&tx, 1), node.tip_state().height);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == newcomers.size()) {
            state.SkipWithError("out of newcomers");
            break;
        }
        if (!node.submit_transaction(std::move(newcomers[next++]))) state.SkipWithError("refused");
    }
    state.counters["pool"] = static_cast<double>(node.transaction_pool().size());
}
void BM_EvictWhenFull(benchmark::State& state) { admit_newcomers(state, POOL_TRANSACTIONS); }
void BM_EvictWhenFull_BaselineRoom(benchmark::State& state) { admit_newcomers(state, 9'000); }
BENCHMARK(BM_EvictWhenFull)->Unit(benchmark::kMicrosecond)->Iterations(1'000);
BENCHMARK(BM_EvictWhenFull_BaselineRoom)->Unit(benchmark::kMicrosecond)->Iterations(1'000);

// The last 4,096 split outputs buy tickets; the 7,904 before them pay
// transfers (one block cannot split enough outputs for 10,000 more).
constexpr std::size_t FULL_POOL_TRANSACTIONS = SPLIT_OUTPUTS - POOL_TICKETS;
void fill_pools(Node& node) {
    const auto funds = bench_funds(node.tip_state());
    for (Transaction& tx : transfers(funds, 0, FULL_POOL_TRANSACTIONS, 1'000, 0)) {
        if (!node.submit_transaction(std::move(tx))) throw std::runtime_error("filling refused");
    }
    const std::uint64_t budget = need(minimum_ticket_budget(5'000'000'000ULL, 1), "budget");
    for (std::size_t i = 0; i < POOL_TICKETS; ++i) {
        const auto& f = funds[SPLIT_OUTPUTS - 1 - i];
        if (f.second.value < budget + 20'000) throw std::runtime_error("split outputs too small for tickets");
        auto admitted = node.submit_ticket(signed_ticket(bench_key(), f, budget, 1'000 + i, i));
        if (!admitted) throw std::runtime_error("ticket refused: " + admitted.error().chain());
    }
}

void BM_PrepareNext_FullTicketPool(benchmark::State& state) {
    TempDir dir;
    Node node = open_bench_node(dir);
    fill_pools(node);
    std::size_t tickets = 0;
    for (auto _ : state) {
        auto work = node.prepare_next();
        if (!work) state.SkipWithError("prepare_next failed");
        tickets = work->tickets.size();
    }
    state.counters["tickets"] = static_cast<double>(tickets);
    state.counters["candidates"] = static_cast<double>(node.candidate_pool().size());
}
BENCHMARK(BM_PrepareNext_FullTicketPool)->Unit(benchmark::kMillisecond);

void BM_PrepareNext_BaselineValidateEachTicket(benchmark::State& state) {
    TempDir dir;
    Node node = open_bench_node(dir);
    fill_pools(node);
    const auto tickets = node.pending_tickets();
    for (auto _ : state) {
        for (const TicketTransaction& t : tickets) {
            benchmark::DoNotOptimize(
                validate_pending_tickets(node.tip_state(), std::span<const TicketTransaction>(&t, 1)));
        }
    }
}
BENCHMARK(BM_PrepareNext_BaselineValidateEachTicket)->Unit(benchmark::kMillisecond);

// The bench chain leaves no winner for a candidate on its tip, so the
// candidate side of preparation is measured on main height 29 of the fixture:
// scoring one signed candidate, which preparation repeats for each of up to
// 256, beside the bare Ledger check of its transaction.
struct CandidateSetup {
    TempDir dir;
    std::optional<Node> node;
    Winner winner;
    std::pair<OutPoint, Output> funding;
    Sidecar candidate;
    CandidateSetup() {
        const auto& fixture = ozra::testing::chain_fixture();
        auto store = adapters::consensus_store::ConsensusChainStore::open(dir.path() / "chain.sqlite3");
        node.emplace(std::move(Node::open(std::move(*store)).value()));
        for (const auto& block : fixture.main().first(29)) (void)node->submit_block(block, NO_CLOCK);
        winner = (*node->next_winners().value()).winners.at(0);
        for (const auto& [outpoint, output] : node->tip_state().utxos) {
            if (output.owner == address(miner())) funding = {outpoint, output};
        }
        candidate = paying(500'000);
        if (!node->submit_candidate(candidate)) throw std::runtime_error("candidate refused");
    }
    // A signed candidate for the winner whose one transfer pays `amount`.
    Sidecar paying(std::uint64_t amount) const {
        Sidecar out;
        out.header = app::consensus_node::canonical_empty_fallback(winner).header;
        out.transactions.push_back(signed_transaction(
            miner(), {funding},
            {Output{address(bench_key()), amount}, Output{address(miner()), funding.second.value - amount - 1'000}}));
        out.header.transactions_root = merkle_root(std::vector<Hash32>{transaction_id(out.transactions[0])});
        out.header.signature = miner().sign(out.header.signing_digest());
        return out;
    }
};

void BM_ScoreCandidate(benchmark::State& state) {
    CandidateSetup setup;
    for (auto _ : state) benchmark::DoNotOptimize(setup.node->pending_candidate_fee(setup.candidate));
}
BENCHMARK(BM_ScoreCandidate)->Unit(benchmark::kMicrosecond);

void BM_ScoreCandidate_BaselineLedgerCheck(benchmark::State& state) {
    CandidateSetup setup;
    const ConsensusState& tip = setup.node->tip_state();
    for (auto _ : state) {
        benchmark::DoNotOptimize(check_pending_ledger_batch(tip, setup.candidate.transactions, tip.height));
    }
}
BENCHMARK(BM_ScoreCandidate_BaselineLedgerCheck)->Unit(benchmark::kMicrosecond);

// A peer's rival candidate for the pending one's place: the admission's time
// under the node mutex when it checks the rival itself, and when the verdict
// reached outside the mutex is offered to it (its check, timed apart, is
// reported as outside_us).
void candidate_admission_hold(benchmark::State& state, bool offered) {
    CandidateSetup setup;
    Node& node = *setup.node;
    std::uint64_t amount = 400'000;
    double outside_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Sidecar rival = setup.paying(++amount);
        std::optional<app::consensus_node::CandidateVerdict> verdict;
        if (offered) {
            const auto start = std::chrono::steady_clock::now();
            verdict = app::consensus_node::check_against(node.tip_snapshot(), rival);
            outside_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
        state.ResumeTiming();
        if (verdict) node.offer_verdict(std::move(*verdict));
        if (!node.submit_candidate(std::move(rival))) state.SkipWithError("rival refused");
    }
    if (offered) state.counters["outside_us"] = outside_us / static_cast<double>(state.iterations());
}
void BM_CandidateAdmissionHold_Checked(benchmark::State& state) { candidate_admission_hold(state, false); }
void BM_CandidateAdmissionHold_VerdictOffered(benchmark::State& state) { candidate_admission_hold(state, true); }
BENCHMARK(BM_CandidateAdmissionHold_Checked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CandidateAdmissionHold_VerdictOffered)->Unit(benchmark::kMicrosecond);

// Full pools on A; B is indexed beside it; C makes B, C the active branch.
void BM_OneBlockReorgWithFullPools(benchmark::State& state) {
    std::size_t kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<Node> node;
        {
            TempDir dir;
            node.emplace(open_bench_node(dir));
            if (!node->submit_block(bench_chain().a, NO_CLOCK)) throw std::runtime_error("a refused");
            fill_pools(*node);
            if (!node->submit_block(bench_chain().b, NO_CLOCK)) throw std::runtime_error("b refused");
            state.ResumeTiming();
            auto moved = node->submit_block(bench_chain().c, NO_CLOCK);
            state.PauseTiming();
            if (!moved || !*moved) state.SkipWithError("the reorganisation did not happen");
            kept = node->transaction_pool().size() + node->ticket_pool().size();
            node.reset();
        }
        state.ResumeTiming();
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_OneBlockReorgWithFullPools)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OneBlockReorg_BaselineRecheckMembers(benchmark::State& state) {
    TempDir dir;
    Node node = open_bench_node(dir);
    if (!node.submit_block(bench_chain().a, NO_CLOCK)) throw std::runtime_error("a refused");
    fill_pools(node);
    const auto txs = node.pending_transactions();
    const auto tickets = node.pending_tickets();
    if (!node.submit_block(bench_chain().b, NO_CLOCK) || !node.submit_block(bench_chain().c, NO_CLOCK)) {
        throw std::runtime_error("reorganisation refused");
    }
    const ConsensusState& tip = node.tip_state();
    for (auto _ : state) {
        for (const Transaction& tx : txs) {
            benchmark::DoNotOptimize(check_pending_ledger_batch(tip, std::span<const Transaction>(&tx, 1), tip.height));
        }
        for (const TicketTransaction& t : tickets) {
            benchmark::DoNotOptimize(validate_pending_tickets(tip, std::span<const TicketTransaction>(&t, 1)));
        }
    }
}
BENCHMARK(BM_OneBlockReorg_BaselineRecheckMembers)->Unit(benchmark::kMillisecond)->Iterations(3);


// A "transactions" line of 1,024 fresh transfers applied by a peer session:
// the time it holds the node mutex, cold and with the verdicts reached
// beforehand outside the mutex against a snapshot of the tip offered to it
// (only the hold is timed; the snapshot's copy, a short hold of its own, is
// reported as snapshot_us). The baseline is the bare consensus check of the
// same transactions with cold signatures.
namespace p2p_hold {

using adapters::consensus_p2p::Envelope;
using adapters::consensus_p2p::Transactions;

void transactions_line_hold(benchmark::State& state, bool offered) {
    static std::uint64_t salt = 500'000;
    double snapshot_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        Node node = open_bench_node(dir);
        const auto funds = bench_funds(node.tip_state());
        salt += 10'000;
        Envelope envelope{Transactions{transfers(funds, 0, 1'024, 1'000, salt)}};
        adapters::consensus_peer::PeerSession session;
        session.peer_hello = adapters::consensus_p2p::Hello{};
        std::vector<app::consensus_node::TransactionVerdict> verdicts;
        if (offered) {
            const auto start = std::chrono::steady_clock::now();
            const app::consensus_node::TipSnapshot snapshot = node.tip_snapshot();
            snapshot_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            for (const Transaction& tx : envelope.get_if<Transactions>()->transactions)
                verdicts.push_back(app::consensus_node::check_against(snapshot, tx));
        }
        state.ResumeTiming();
        for (auto& verdict : verdicts) node.offer_verdict(std::move(verdict));
        auto replies = session.handle(node, std::move(envelope), NO_CLOCK);
        if (!replies) state.SkipWithError("handle failed");
        state.PauseTiming();
        if (node.transaction_pool().size() != 1'024) state.SkipWithError("not every transfer was admitted");
        state.ResumeTiming();
    }
    if (offered) state.counters["snapshot_us"] = snapshot_us / static_cast<double>(state.iterations());
}

void BM_TransactionsLineNodeHold_Cold(benchmark::State& state) { transactions_line_hold(state, false); }
void BM_TransactionsLineNodeHold_VerdictsOffered(benchmark::State& state) { transactions_line_hold(state, true); }
BENCHMARK(BM_TransactionsLineNodeHold_Cold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TransactionsLineNodeHold_VerdictsOffered)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TransactionsLineNodeHold_BaselineBareCheck(benchmark::State& state) {
    static std::uint64_t salt = 900'000;
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir;
        Node node = open_bench_node(dir);
        const auto funds = bench_funds(node.tip_state());
        salt += 10'000;
        const auto txs = transfers(funds, 0, 1'024, 1'000, salt);
        state.ResumeTiming();
        for (const auto& tx : txs) {
            benchmark::DoNotOptimize(check_ledger_batch(node.tip_state().utxos, std::span(&tx, 1), node.tip_state().height));
        }
    }
}
BENCHMARK(BM_TransactionsLineNodeHold_BaselineBareCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace p2p_hold

// A Ledger candidate's batch over a pool of 10,000 one-input transfers: the
// selection the Ledger miner runs under the node mutex (each checked alone,
// ranked, chosen within the size budget, checked together), beside the
// joint check of the batch it chose.
namespace candidate_batch {

Node full_pool_node(const TempDir& dir) {
    Node node = open_bench_node(dir);
    for (Transaction& tx : transfers(bench_funds(node.tip_state()), 0, POOL_TRANSACTIONS, 1'000, 0)) {
        if (!node.submit_transaction(std::move(tx))) throw std::runtime_error("filling refused");
    }
    return node;
}

void BM_SelectLedgerTransactions_Node(benchmark::State& state) {
    TempDir dir;
    const Node node = full_pool_node(dir);
    const std::uint64_t height = node.tip_state().height;
    std::size_t chosen = 0;
    for (auto _ : state) {
        auto batch = node.select_ledger_transactions(height);
        chosen = batch.size();
        benchmark::DoNotOptimize(batch);
    }
    state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_SelectLedgerTransactions_Node)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SelectLedgerTransactions_BaselineBatchCheck(benchmark::State& state) {
    TempDir dir;
    const Node node = full_pool_node(dir);
    const std::uint64_t height = node.tip_state().height;
    const std::vector<Transaction> batch = node.select_ledger_transactions(height);
    for (auto _ : state) benchmark::DoNotOptimize(check_pending_ledger_batch(node.tip_state(), batch, height));
    state.counters["chosen"] = static_cast<double>(batch.size());
}
BENCHMARK(BM_SelectLedgerTransactions_BaselineBatchCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace candidate_batch

}  // namespace

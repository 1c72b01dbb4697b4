// The public wallet routes' work under the node mutex, each beside a baseline
// measured in the same run:
// - the address view with 10,000 pending transactions, against an empty
//   mempool (the pending spenders and the outpoints they reserve are indexed
//   by address once per mempool revision; the rebuild and the scan it
//   replaces are measured too, and the lookup of each output in the whole
//   reserved set that the view made before);
// - the admission check of a transaction near the 523,768-byte limit with its
//   signatures verified beforehand, against the same check cold;
// - the balance ranking over 300,000 outputs, against one plain pass summing them;
// - GET /api/public/wallet/{address} on the fixture with 64 keep-alive
//   connections, against the router's 404 on the same connections.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/chain_fixture.hpp"
#include "../tests/support/raw_socket.hpp"
#include "../tests/support/test_keys.hpp"
#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_ui_store/ui_store.hpp"
#include "adapters/http_listener/admitted_listener.hpp"
#include "adapters/http_server/server.hpp"
#include "app/consensus_node/caches.hpp"
#include "app/consensus_node/node.hpp"
#include "app/consensus_node/admission.hpp"
#include "app/public_api/routes.hpp"
#include "app/public_api/wallet_views.hpp"
#include "app/runtime/runtime.hpp"
#include "base/hex.hpp"
#include "bench_http.hpp"
#include "bench_route_server.hpp"
#include "bench_network.hpp"
#include "consensus/hashing.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/signing.hpp"
#include "numbered_hash.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ozra;
using namespace ozra::consensus;
using app::public_api::PendingSpenderIndex;

using bench::numbered;

// What the address view reads of the node, over synthetic pools.
struct SyntheticNode {
    ConsensusState tip;
    std::map<Hash32, Transaction> transactions;
    std::map<Hash32, TicketTransaction> tickets;
    std::vector<std::pair<OutPoint, Output>> owned;
    std::uint64_t revision = 1;

    std::vector<std::pair<OutPoint, Output>> owned_outputs(const Hash32&) { return owned; }
    bool address_used(const Hash32&) { return true; }
    std::uint64_t mempool_revision() const { return revision; }
    const std::map<Hash32, Transaction>& transaction_pool() const { return transactions; }
    const std::map<Hash32, TicketTransaction>& ticket_pool() const { return tickets; }
    const ConsensusState& tip_state() const { return tip; }
};

// 200 outputs of the viewed address; `pending` transactions of two inputs
// each (20,000 reserved outpoints for 10,000), from keys of their own, one in
// a hundred spending one of the address's outputs.
SyntheticNode synthetic_node(std::size_t pending, const Hash32& viewed_key) {
    SyntheticNode node;
    for (std::uint64_t i = 0; i < 200; ++i) {
        node.owned.emplace_back(OutPoint{numbered(1, i), 0}, Output{key_address(viewed_key), 1000 + i});
    }
    for (std::uint64_t i = 0; i < pending; ++i) {
        Transaction tx;
        for (std::uint64_t k = 0; k < 2; ++k) {
            const bool viewed = i % 100 == 0 && k == 0;
            const Hash32 key = viewed ? viewed_key : numbered(2, 2 * i + k);
            const OutPoint spent = viewed ? OutPoint{numbered(1, i / 50), 0} : OutPoint{numbered(3, 2 * i + k), 0};
            tx.inputs.push_back(Input{spent, Condition{KeyRef{0, key}}, Witness{Witness::Key{Bytes(64, 0x11)}}});
        }
        tx.outputs.push_back(Output{numbered(4, i), 500});
        node.transactions.emplace(transaction_id(tx), std::move(tx));
    }
    return node;
}

void address_view(benchmark::State& state, std::size_t pending) {
    const Hash32 viewed_key = numbered(9, 9);
    SyntheticNode node = synthetic_node(pending, viewed_key);
    PendingSpenderIndex spenders;
    spenders.refresh(node.revision, node.transactions, node.tickets);
    std::size_t ids = 0;
    std::uint64_t spendable = 0;
    for (auto _ : state) {
        auto view = app::public_api::read_wallet_view(node, spenders, key_address(viewed_key), 0);
        ids = view->pending_transaction_ids.size();
        spendable = view->funds.spendable_balance;
        benchmark::DoNotOptimize(view);
    }
    state.counters["pending_ids"] = static_cast<double>(ids);
    state.counters["spendable"] = static_cast<double>(spendable);
}
void BM_AddressView_10000Pending(benchmark::State& state) { address_view(state, 10'000); }
void BM_AddressView_BaselineEmptyMempool(benchmark::State& state) { address_view(state, 0); }
BENCHMARK(BM_AddressView_10000Pending)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressView_BaselineEmptyMempool)->Unit(benchmark::kMicrosecond);

// The first view after the mempool changed rebuilds the index: once per revision.
void BM_AddressView_IndexRebuildPerRevision(benchmark::State& state) {
    SyntheticNode node = synthetic_node(10'000, numbered(9, 9));
    PendingSpenderIndex spenders;
    for (auto _ : state) benchmark::DoNotOptimize(spenders.refresh(++node.revision, node.transactions, node.tickets));
}
BENCHMARK(BM_AddressView_IndexRebuildPerRevision)->Unit(benchmark::kMillisecond);

// What every request did before: one address per input of every pending transaction.
void BM_AddressView_ScanEveryPendingInput(benchmark::State& state) {
    const Hash32 viewed = key_address(numbered(9, 9));
    SyntheticNode node = synthetic_node(10'000, numbered(9, 9));
    for (auto _ : state) {
        std::vector<Hash32> ids;
        for (const auto& [id, tx] : node.transactions) {
            for (const Input& input : tx.inputs) {
                if (input.condition.address() == viewed) {
                    ids.push_back(id);
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(ids);
    }
}
BENCHMARK(BM_AddressView_ScanEveryPendingInput)->Unit(benchmark::kMillisecond);

// What the view did before for the reserved flags: each of the 200 outputs
// looked up in the whole reserved set (20,000 outpoints).
void BM_AddressView_LookupInWholeReservedSet(benchmark::State& state) {
    SyntheticNode node = synthetic_node(10'000, numbered(9, 9));
    std::set<OutPoint> reserved;
    for (const auto& [id, tx] : node.transactions) {
        for (const Input& input : tx.inputs) reserved.insert(input.previous_output);
    }
    for (auto _ : state) {
        std::size_t flagged = 0;
        for (const auto& [outpoint, output] : node.owned) flagged += reserved.contains(outpoint) ? 1 : 0;
        benchmark::DoNotOptimize(flagged);
    }
}
BENCHMARK(BM_AddressView_LookupInWholeReservedSet)->Unit(benchmark::kMicrosecond);

// ---- admission near the size limit

const test_support::TestKey& spender() {
    static const test_support::TestKey key(std::uint8_t{77});
    return key;
}

constexpr std::size_t BIG_INPUTS = 3'600;

// Outputs of the spender, enough for several distinct large transactions.
const ConsensusState& funded_state() {
    static const ConsensusState state = [] {
        ConsensusState s;
        s.height = 100;
        for (std::uint64_t i = 0; i < 4 * BIG_INPUTS; ++i) {
            s.utxos.insert_or_assign(OutPoint{numbered(5, i), 0}, Output{key_address(spender().public_key()), 10'000});
        }
        return s;
    }();
    return state;
}

// `round` picks fresh outputs and a fresh output value, so its signatures are new to the cache.
Transaction big_transaction(std::uint64_t round) {
    Transaction tx;
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < BIG_INPUTS; ++i) {
        const OutPoint outpoint{numbered(5, (round % 4) * BIG_INPUTS + i), 0};
        tx.inputs.push_back(Input{outpoint, Condition{KeyRef{0, spender().public_key()}}, Witness{Witness::Key{}}});
        values.push_back(10'000);
    }
    tx.outputs.push_back(Output{numbered(6, round), 10'000 * BIG_INPUTS - 1'000 - round});
    const SigningDigests digests = tx.signing_digests(values).value();
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        std::get<Witness::Key>(tx.inputs[i].witness.value).signature = spender().sign(digests.digest(i).value());
    }
    return tx;
}

void admission(benchmark::State& state, bool verified_beforehand) {
    if (!bench::require_testnet(state)) return;
    static std::uint64_t round = verified_beforehand ? 1'000 : 2'000;
    const ConsensusState& tip = funded_state();
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Transaction tx = big_transaction(++round);
        bytes = tx.canonical(true).size();
        if (bytes > app::consensus_node::MAX_TRANSACTION_BYTES) state.SkipWithError("transaction over the limit");
        if (verified_beforehand) {
            const app::consensus_node::TipSnapshot copy{tip.block_hash, std::make_shared<const ConsensusState>(tip), nullptr};
            if (!app::consensus_node::check_against(copy, tx).fee) state.SkipWithError("verification failed");
        }
        state.ResumeTiming();
        // The check admission runs under the node mutex.
        auto fee = check_pending_ledger_batch(tip, std::span(&tx, 1), tip.height);
        if (!fee) state.SkipWithError("refused");
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_AdmissionHold_SignaturesVerifiedBeforehand(benchmark::State& state) { admission(state, true); }
void BM_AdmissionHold_BaselineCold(benchmark::State& state) { admission(state, false); }
BENCHMARK(BM_AdmissionHold_SignaturesVerifiedBeforehand)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_AdmissionHold_BaselineCold)->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- balance ranking

const ConsensusState& wide_state() {
    static const ConsensusState state = [] {
        ConsensusState s;
        for (std::uint64_t i = 0; i < 300'000; ++i) {
            s.utxos.insert_or_assign(OutPoint{numbered(7, i), 0}, Output{numbered(8, i % 120'000), 1 + i % 977});
        }
        return s;
    }();
    return state;
}

void BM_BalanceRanking_300000Outputs(benchmark::State& state) {
    const ConsensusState& s = wide_state();
    for (auto _ : state) benchmark::DoNotOptimize(app::consensus_node::rank_balances(s));
}
void BM_BalanceRanking_BaselineOnePass(benchmark::State& state) {
    const ConsensusState& s = wide_state();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const auto& [outpoint, output] : s.utxos) sum += output.value;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_BalanceRanking_300000Outputs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BalanceRanking_BaselineOnePass)->Unit(benchmark::kMillisecond);

// ---- requests per second on the fixture

struct FixtureServer {
    test::TempDir dir;
    bench::RouteServer server{app::public_api::public_wallet_router(bench::fixture_state(dir.path())).dispatcher()};
    std::uint16_t port = server.port();
    std::string address =
        hex(key_address(test_support::TestKey(tagged_hash("OZRA-FIXTURE-KEY", as_bytes("recipient"))).public_key()));
};

void requests_per_second(benchmark::State& state, bool wallet_view) {
    if (!bench::require_testnet(state)) return;
    static FixtureServer* server = new FixtureServer();
    constexpr int CONNECTIONS = 64;
    constexpr int PER_CONNECTION = 200;
    const std::string target = wallet_view ? "/api/public/wallet/" + server->address : "/api/public/nothing";
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        const bench::LoadResult load = bench::keep_alive_load(server->port, request, CONNECTIONS, PER_CONNECTION);
        if (load.failed) state.SkipWithError("a connection failed");
        state.counters["requests_per_second"] = load.requests_per_second;
        state.SetIterationTime(load.seconds);
    }
}
void BM_PublicWalletView_64Connections(benchmark::State& state) { requests_per_second(state, true); }
void BM_PublicWalletView_BaselineNotFound64Connections(benchmark::State& state) { requests_per_second(state, false); }
BENCHMARK(BM_PublicWalletView_64Connections)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PublicWalletView_BaselineNotFound64Connections)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Time under the node mutex of one transfer's admission, over the fixture
// chain with the fixture miner's wallet spending nearly all it holds: the
// operator's transfer (coins chosen in one hold, signed and checked outside
// it, admitted in the next with the check's verdict), the same transaction
// sent to the public route (the checks before its signatures in one hold,
// verified outside, admitted in the next), and as the baseline the operator's
// transfer chosen, signed, checked and admitted in one hold. The operator's
// mining ticket is measured the same two ways: chosen in one hold, signed and
// checked outside it, admitted in the next, beside its baseline in one hold.
// Each figure is
// the sum of the holds alone (manual time), on a node whose read caches are
// built; every round pays a new amount, so no signature is in the cache
// before its round.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "app/consensus_node/admission.hpp"
#include "app/consensus_node/node_state.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "bench_network.hpp"
#include "consensus/hashing.hpp"
#include "support/chain_fixture.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace ozra;
namespace cn = app::consensus_node;
namespace wc = app::wallet_commands;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t FEE = 10'000;

struct Fixture {
    std::shared_ptr<const wc::Wallet> wallet;
    Hash32 recipient{};
    std::uint64_t balance = 0;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        const test_support::TestKey miner(consensus::tagged_hash("OZRA-FIXTURE-KEY", as_bytes("miner")));
        out.wallet = std::make_shared<const wc::Wallet>(wc::SigningKey(wc::Seed(miner.seed().data())));
        // Its key cache filled, as a running node's is after its first use.
        (void)out.wallet->keyring();
        out.recipient = consensus::key_address(
            test_support::TestKey(consensus::tagged_hash("OZRA-FIXTURE-KEY", as_bytes("recipient"))).public_key());
        return out;
    }();
    return f;
}

// A node over the fixture's main chain with empty pools.
cn::NodeState fresh_node() {
    auto chain = consensus::Chain::from_genesis();
    if (!chain) throw std::runtime_error("no genesis chain");
    for (const auto& block : testing::chain_fixture().main()) {
        if (!chain->submit(block, UINT64_MAX)) throw std::runtime_error("a fixture block was refused");
    }
    return cn::NodeState(std::move(*chain));
}

std::uint64_t balance_of(const consensus::ConsensusState& state, const Hash32& owner) {
    std::uint64_t total = 0;
    for (const auto& [outpoint, output] : state.utxos)
        if (output.owner == owner) total += output.value;
    return total;
}

template <class F>
double held_for(F&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

enum class Path { operator_two_holds, public_two_holds, operator_one_hold, ticket_two_holds, ticket_one_hold };

// The largest ticket the operator's wallet can pay from its 32 largest
// outputs, less a new amount each round: some change, new signatures.
wc::TicketRequest ticket_request(const cn::NodeState& node, std::uint64_t round) {
    const wc::Wallet& wallet = *fixture().wallet;
    const auto most = wallet.maximum_consolidating_ticket_budget(node.tip_state(), {}, FEE);
    if (!most || *most < 2'000) throw std::runtime_error("the wallet cannot pay a ticket");
    Hash32 seed{};
    seed[0] = static_cast<std::uint8_t>(round);
    seed[1] = static_cast<std::uint8_t>(round >> 8);
    return wc::TicketRequest{wallet.root_key().public_key(), seed, *most - 1'000 - (round % 1'000), 20, FEE};
}

void admission_holds(benchmark::State& state, Path path) {
    if (!bench::require_testnet(state)) return;
    const Fixture& f = fixture();
    static std::uint64_t round = 0;
    std::size_t inputs = 0;
    for (auto _ : state) {
        cn::NodeState node = fresh_node();
        // The node's read caches are built as a running node has them.
        f.wallet->sync_change_cursor(node);
        f.wallet->set_change_cursor(0);
        // Some change each round, of a new value: new signatures.
        const std::uint64_t amount =
            balance_of(node.tip_state(), wc::key_address(f.wallet->root_key())) - FEE - 1'000 - (++round % 1'000);
        double held = 0;
        bool admitted = false;
        // Chosen and held in one hold, signed and checked outside it, admitted
        // with the check's verdict in the next.
        const auto two_holds = [&](auto&& prepare, auto&& sign, auto&& admit) {
            std::optional<std::decay_t<decltype(*prepare())>> prepared;
            cn::TipSnapshot tip;
            held += held_for([&] {
                auto chosen = prepare();
                if (chosen) prepared.emplace(std::move(*chosen));
                tip = node.tip_snapshot();
            });
            if (!prepared) return;
            auto signed_item = sign(*prepared);
            if (!signed_item) return;
            auto verdict = cn::check_against(tip, *signed_item);
            inputs = signed_item->inputs.size();
            held += held_for([&] {
                node.offer_verdict(std::move(verdict));
                admitted = static_cast<bool>(admit(std::move(*signed_item)));
            });
        };
        switch (path) {
        case Path::operator_two_holds:
            two_holds([&] { return f.wallet->prepare_transfer(node, f.recipient, amount, FEE); },
                      [&](const wc::PreparedTransfer& p) { return f.wallet->sign_transfer(p.transfer); },
                      [&](consensus::Transaction tx) { return node.submit_transaction(std::move(tx)); });
            break;
        case Path::public_two_holds: {
            auto assembled = f.wallet->assemble_transaction(node.tip_state(), {}, f.recipient, amount, FEE);
            if (!assembled) break;
            auto tx = f.wallet->sign_transfer(*assembled);
            if (!tx) break;
            inputs = tx->inputs.size();
            cn::TipSnapshot tip;
            bool passed = false;
            held += held_for([&] {
                passed = static_cast<bool>(node.precheck_transaction(*tx));
                tip = node.tip_snapshot();
            });
            if (!passed) break;
            cn::TransactionVerdict verdict = cn::check_against(tip, *tx);
            held += held_for([&] {
                node.offer_verdict(std::move(verdict));
                admitted = static_cast<bool>(node.submit_transaction(std::move(*tx)));
            });
            break;
        }
        case Path::operator_one_hold:
            held += held_for([&] {
                auto submitted = f.wallet->submit_transaction(node, f.recipient, amount, FEE);
                admitted = static_cast<bool>(submitted);
                if (submitted) inputs = node.transaction_pool().at(submitted->id).inputs.size();
            });
            break;
        case Path::ticket_two_holds: {
            const wc::TicketRequest request = ticket_request(node, round);
            two_holds([&] { return f.wallet->prepare_ticket(node, request); },
                      [&](const wc::PreparedTicket& p) { return f.wallet->sign_ticket(p.ticket); },
                      [&](consensus::TicketTransaction t) { return node.submit_ticket(std::move(t)); });
            break;
        }
        case Path::ticket_one_hold: {
            const wc::TicketRequest request = ticket_request(node, round);
            held += held_for([&] {
                auto submitted = f.wallet->submit_ticket(node, request);
                admitted = static_cast<bool>(submitted);
                if (submitted) inputs = node.ticket_pool().at(submitted->id).inputs.size();
            });
            break;
        }
        }
        if (!admitted) {
            state.SkipWithError("the transfer or ticket was not admitted");
            break;
        }
        state.SetIterationTime(held);
    }
    state.counters["inputs"] = static_cast<double>(inputs);
}

void BM_AdmissionUnderMutex_OperatorTransfer(benchmark::State& state) {
    admission_holds(state, Path::operator_two_holds);
}
void BM_AdmissionUnderMutex_PublicRoute(benchmark::State& state) { admission_holds(state, Path::public_two_holds); }
void BM_AdmissionUnderMutex_BaselineOperatorTransferInOneHold(benchmark::State& state) {
    admission_holds(state, Path::operator_one_hold);
}
void BM_AdmissionUnderMutex_OperatorTicket(benchmark::State& state) { admission_holds(state, Path::ticket_two_holds); }
void BM_AdmissionUnderMutex_BaselineOperatorTicketInOneHold(benchmark::State& state) {
    admission_holds(state, Path::ticket_one_hold);
}
BENCHMARK(BM_AdmissionUnderMutex_OperatorTransfer)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_AdmissionUnderMutex_PublicRoute)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_AdmissionUnderMutex_BaselineOperatorTransferInOneHold)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);
BENCHMARK(BM_AdmissionUnderMutex_OperatorTicket)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_AdmissionUnderMutex_BaselineOperatorTicketInOneHold)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

}  // namespace

// The explorer's work under the node mutex, on synthetic tip states, pools and
// blocks, each beside a baseline measured in the same run:
// - the status for an unlocked wallet owning 10,000 outputs against the
//   status of a locked wallet on the same tip (50,000 foreign outputs, 1,000
//   tracked tickets);
// - the mempool list over 10,000 pending transactions and tickets against the
//   list over 200 of each, on the same tip (the list shows 200 of each either
//   way, so the two should stay within 1.2x);
// - one wallet activity page of 200 blocks (8 transfers and 2 tickets each,
//   a quarter of them the wallet's) against the same walk for a wallet that
//   owns none of them.

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "app/consensus_node/caches.hpp"
#include "app/explorer/mempool_view.hpp"
#include "app/explorer/status_view.hpp"
#include "app/explorer/wallet_activity.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "numbered_hash.hpp"

namespace {

using namespace ozra;
using namespace ozra::app::explorer;
using consensus::ConsensusState;
using consensus::OutPoint;
using consensus::Output;

using bench::numbered;

// The node's owner and used-address indexes as NodeState keeps them: the
// owner index is built once per tip, each query copies the outputs out.
struct SyntheticNode {
    const ConsensusState* tip = nullptr;
    std::unordered_map<Hash32, std::vector<OutPoint>, app::consensus_node::Hash32Hasher> by_owner;
    std::set<Hash32> used;

    std::vector<std::pair<OutPoint, Output>> owned_outputs(const Hash32& owner) {
        std::vector<std::pair<OutPoint, Output>> owned;
        const auto found = by_owner.find(owner);
        if (found == by_owner.end()) return owned;
        for (const OutPoint& outpoint : found->second)
            if (const Output* output = tip->utxos.find(outpoint)) owned.emplace_back(outpoint, *output);
        return owned;
    }
    bool address_used(const Hash32& address) { return used.contains(address); }
};

struct StatusSetup {
    ConsensusState tip;
    SyntheticNode node;
    std::vector<Hash32> owned;    // 2,001 ascending, as the key cache gives them
    std::vector<Hash32> receive;  // 1,000 by index
    std::set<OutPoint> reserved;
    Hash32 public_key = numbered(0xee, 7);

    StatusSetup() {
        for (std::uint64_t i = 0; i < 2'001; ++i) owned.push_back(numbered(0xaa, i));
        for (std::uint64_t i = 0; i < 1'000; ++i) receive.push_back(owned[i]);
        std::sort(owned.begin(), owned.end());
        for (std::uint64_t i = 0; i < 10'000; ++i) {
            const OutPoint outpoint{numbered(0x01, i), static_cast<std::uint32_t>(i % 3)};
            tip.utxos.insert_or_assign(outpoint, Output{owned[i % 400], 1'000 + i});
            if (i % 50 == 0) reserved.insert(outpoint);
        }
        for (std::uint64_t i = 0; i < 50'000; ++i)
            tip.utxos.insert_or_assign(OutPoint{numbered(0x02, i), 0}, Output{numbered(0xbb, i % 5'000), 7});
        tip.height = 5'000;
        for (std::uint64_t i = 0; i < 1'000; ++i)
            tip.tracked_tickets.insert_or_assign(
                numbered(0x03, i), consensus::TrackedTicket{numbered(0x03, i), i % 4 == 0 ? public_key : numbered(0x04, i),
                                                            {}, 4'990 - i % 1'000, 100'000 + i, 1'440});
        node.tip = &tip;
        for (const auto& [outpoint, output] : tip.utxos) node.by_owner[output.owner].push_back(outpoint);
        for (std::uint64_t i = 0; i < 300; ++i) node.used.insert(receive[i]);
    }
};

const StatusSetup& status_setup() {
    static const StatusSetup setup;
    return setup;
}

void BM_StatusWork_LockedWallet(benchmark::State& state) {
    const StatusSetup& s = status_setup();
    for (auto _ : state) {
        OperatorStatus status;
        fill_tip_status(status, s.tip, 10'000, 4'096);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_StatusWork_LockedWallet)->Unit(benchmark::kMicrosecond);

void BM_StatusWork_Wallet10kOutputs(benchmark::State& state) {
    StatusSetup& s = const_cast<StatusSetup&>(status_setup());
    for (auto _ : state) {
        OperatorStatus status;
        fill_tip_status(status, s.tip, 10'000, 4'096);
        status.wallet = wallet_status(s.node, s.tip, s.reserved, s.public_key, s.owned, s.receive);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_StatusWork_Wallet10kOutputs)->Unit(benchmark::kMicrosecond);

// One tip holds the outputs of 10,000 transactions and 10,000 tickets; the
// small pool holds 200 of each of them, so both lists value their entries
// against the same state and differ only in the pools' sizes.
struct MempoolSetup {
    ConsensusState tip;
    std::map<Hash32, consensus::Transaction> transactions;
    std::map<Hash32, consensus::TicketTransaction> tickets;
    std::map<Hash32, consensus::Transaction> few_transactions;
    std::map<Hash32, consensus::TicketTransaction> few_tickets;

    MempoolSetup() {
        for (std::uint64_t i = 0; i < 10'000; ++i) {
            const OutPoint spent{numbered(0x05, i), 0};
            tip.utxos.insert_or_assign(spent, Output{numbered(0x06, i), 10'000});
            consensus::Transaction tx;
            tx.inputs = {consensus::Input{spent, consensus::Condition{consensus::KeyRef{0, numbered(0x07, i)}},
                                          consensus::Witness{consensus::Witness::Key{Bytes(64, 1)}}}};
            tx.outputs = {Output{numbered(0x08, i), 9'000}, Output{numbered(0x09, i), 900}};
            const Hash32 tx_id = consensus::transaction_id(tx);
            transactions.emplace(tx_id, tx);
            if (i % 50 == 0) few_transactions.emplace(tx_id, tx);

            const OutPoint ticket_input{numbered(0x0a, i), 0};
            tip.utxos.insert_or_assign(ticket_input, Output{numbered(0x0b, i), 50'000});
            consensus::TicketTransaction ticket;
            ticket.inputs = {consensus::TicketInput{ticket_input, numbered(0x0c, i), Bytes(64, 2)}};
            ticket.budget = 40'000;
            ticket.duration = 1'440;
            ticket.mining_public_key = numbered(0x0d, i);
            tickets.emplace(ticket.id(), ticket);
            if (i % 50 == 0) few_tickets.emplace(ticket.id(), ticket);
        }
    }
};

void BM_MempoolView(benchmark::State& state) {
    static const MempoolSetup s;
    const bool full = state.range(0) != 200;
    const auto& transactions = full ? s.transactions : s.few_transactions;
    const auto& tickets = full ? s.tickets : s.few_tickets;
    for (auto _ : state) benchmark::DoNotOptimize(mempool_view(s.tip, transactions, tickets));
    state.counters["pending_each"] = static_cast<double>(transactions.size());
}
BENCHMARK(BM_MempoolView)->Arg(200)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// 200 blocks linked by parent, with the parents' states in memory.
struct SyntheticBlocks {
    std::map<Hash32, consensus::HeartbeatBlock> blocks;
    std::map<Hash32, ConsensusState> states;
    Hash32 tip{};
    AddressSet wallet;
    WalletRewardsByBlock rewards;

    const consensus::HeartbeatBlock* block(const Hash32& hash) const {
        const auto it = blocks.find(hash);
        return it == blocks.end() ? nullptr : &it->second;
    }
    const std::map<Hash32, ConsensusState>& retained_states() const { return states; }

    SyntheticBlocks() {
        const Hash32 wallet_key = numbered(0x20, 1);
        wallet.insert(consensus::key_address(wallet_key));
        for (std::uint64_t i = 0; i < 1'000; ++i) wallet.insert(numbered(0x21, i));
        ConsensusState state;
        std::optional<Hash32> parent;
        for (std::uint64_t h = 0; h < 200; ++h) {
            const Hash32 hash = numbered(0x30, h);
            consensus::HeartbeatBlock block;
            block.header.height = h;
            block.header.timestamp = 1'000 + 60 * h;
            block.header.parent = parent;
            block.sidecar.emplace();
            for (std::uint64_t t = 0; t < 8; ++t) {
                const bool mine = t % 4 == 0;
                const OutPoint spent{numbered(0x31, h * 16 + t), 0};
                state.utxos.insert_or_assign(spent, Output{mine ? *wallet.begin() : numbered(0x32, t), 5'000});
                consensus::Transaction tx;
                tx.inputs = {consensus::Input{spent,
                                              consensus::Condition{consensus::KeyRef{0, mine ? wallet_key : numbered(0x33, t)}},
                                              consensus::Witness{consensus::Witness::Key{Bytes(64, 3)}}}};
                tx.outputs = {Output{numbered(0x34, t), 3'000}, Output{numbered(0x21, h), 1'900}};
                block.sidecar->transactions.push_back(tx);
            }
            for (std::uint64_t k = 0; k < 2; ++k) {
                consensus::TicketTransaction ticket;
                ticket.budget = 10'000 + k;
                ticket.inputs = {consensus::TicketInput{OutPoint{numbered(0x35, h * 2 + k), 0},
                                                        k == 0 ? wallet_key : numbered(0x36, k), Bytes(64, 4)}};
                block.tickets.push_back(ticket);
            }
            if (parent) states.emplace(*parent, state);
            if (h % 10 == 0) rewards[hex(hash)] = WalletRewards{5'000, h % 20 == 0 ? 100u : 0u};
            blocks.emplace(hash, std::move(block));
            parent = hash;
        }
        tip = *parent;
    }
};

void BM_WalletActivityPage(benchmark::State& state) {
    static const SyntheticBlocks chain;
    static const AddressSet stranger{numbered(0x7f, 99)};
    const AddressSet& addresses = state.range(0) == 0 ? stranger : chain.wallet;
    std::size_t rows = 0;
    for (auto _ : state) {
        const ConfirmedActivity page =
            confirmed_wallet_activity(chain, chain.rewards, {}, addresses, chain.tip, ACTIVITY_PAGE_BLOCKS);
        rows = page.items.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
// 0: a wallet that owns nothing (baseline); 1: the wallet of the blocks.
BENCHMARK(BM_WalletActivityPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

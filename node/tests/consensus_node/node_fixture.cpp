/*
 * Supplies the chain, keys, signed entries and consistency check that the consensus node tests
 * share. A test opens a node on the first blocks of the fixture chain, picks outputs from its
 * state with outputs_of(), and spends them through transfer(), ticket() or signed_candidate(). The
 * builders leave out validation and expect amounts that add up. broken_invariant() recomputes what
 * a node's pools should hold and compares it with what they do hold.
 */
#include "consensus_node/node_fixture.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "consensus/hashing.hpp"
#include "consensus/signing.hpp"

namespace ozra::app::consensus_node::test {

using consensus::OutPoint;
using consensus::Output;

const ozra::testing::ChainFixture& fixture() { return ozra::testing::chain_fixture(); }

namespace {
// Keys come from fixed labels, so each run gets the same keys, and with them the same addresses.
Hash32 seed_of(std::string_view label) { return consensus::tagged_hash("OZRA-FIXTURE-KEY", as_bytes(label)); }
}  // namespace

const FixtureKeys& keys() {
    static const FixtureKeys k{test_support::TestKey(seed_of("miner")), test_support::TestKey(seed_of("side miner")),
                               test_support::TestKey(seed_of("recipient"))};
    return k;
}

Hash32 address_of(const test_support::TestKey& key) { return consensus::key_address(key.public_key()); }

// Errors are thrown because the function returns a node, and GoogleTest's ASSERT macros work only
// in functions returning void.
TestNode open_node(const ozra::test::TempDir& dir, std::span<const consensus::HeartbeatBlock> blocks,
                   PoolLimits limits) {
    fixture();
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = TestNode::open(SwitchableStore(std::move(*store)), limits);
    if (!node) throw std::runtime_error(node.error().chain());
    for (const consensus::HeartbeatBlock& block : blocks) {
        // Blocks are applied one at a time in the order given, so the list has to start at the
        // beginning of the chain when the store is new.
        auto moved = node->submit_block(block, NO_CLOCK);
        if (!moved) throw std::runtime_error(moved.error().chain());
    }
    return std::move(*node);
}

// A view into the fixture's chain, not a copy. The height must not exceed the chain's length.
std::span<const consensus::HeartbeatBlock> main_up_to(std::uint64_t height) {
    return fixture().main().first(height);
}

consensus::Transaction transfer(const test_support::TestKey& payer, const OutPoint& outpoint, std::uint64_t value,
                                const Hash32& recipient, std::uint64_t amount, std::uint64_t fee,
                                std::size_t extra_outputs) {
    consensus::Transaction tx;
    tx.version = 3;
    tx.inputs.push_back(consensus::Input{outpoint, consensus::Condition{consensus::KeyRef{0, payer.public_key()}},
                                         consensus::Witness{consensus::Witness::Key{}}});
    tx.outputs.push_back(Output{recipient, amount});
    // Precondition: value covers amount, fee and extra outputs, as the subtraction is unsigned.
    // Each extra output holds 1, so their number is also their sum. An input of 1,000,000 with
    // amount 500,000, fee 2,000 and 3 extra outputs leaves 497,997.
    std::uint64_t change = value - amount - fee - extra_outputs;
    for (std::size_t i = 0; i < extra_outputs; ++i) tx.outputs.push_back(Output{address_of(payer), 1});
    // An exact payment gets no change output instead of one holding zero.
    if (change > 0) tx.outputs.push_back(Output{address_of(payer), change});
    const std::uint64_t values[] = {value};
    auto digests = tx.signing_digests(values);
    // Signing comes last, when inputs and outputs are complete. The digests take one value per
    // input, and the signature fills the witness left empty above.
    std::get<consensus::Witness::Key>(tx.inputs[0].witness.value).signature = payer.sign((*digests).digest(0).value());
    return tx;
}

consensus::TicketTransaction ticket(const test_support::TestKey& payer, const OutPoint& outpoint,
                                    std::uint64_t value, std::uint64_t budget, std::uint64_t fee,
                                    std::uint64_t duration, std::uint8_t seed) {
    consensus::TicketTransaction t;
    t.inputs.push_back(consensus::TicketInput{outpoint, payer.public_key(), {}});
    t.budget = budget;
    t.duration = duration;
    t.mining_public_key = payer.public_key();
    t.lottery_seed.fill(seed);
    // The same precondition as in transfer(): value must cover budget and fee. If nothing is left
    // over, the change stays unset.
    const std::uint64_t change = value - budget - fee;
    if (change > 0) t.change = Output{address_of(payer), change};
    const std::uint64_t values[] = {value};
    auto digests = t.signing_digests(values);
    t.inputs[0].signature = payer.sign((*digests).digest(0).value());
    return t;
}

consensus::Sidecar signed_candidate(const consensus::Winner& winner, std::vector<consensus::Transaction> transactions,
                                    const test_support::TestKey& signer) {
    consensus::Sidecar s;
    s.header = canonical_empty_fallback(winner).header;
    // Sorted by id before anything is derived, so the body and the list of ids under the root have
    // the same order whatever order the caller used.
    std::sort(transactions.begin(), transactions.end(), [](const auto& a, const auto& b) {
        return consensus::transaction_id(a) < consensus::transaction_id(b);
    });
    std::vector<Hash32> ids;
    // The ids are collected before the transactions are moved away, and the header is signed only
    // after its root is set.
    for (const auto& tx : transactions) ids.push_back(consensus::transaction_id(tx));
    s.transactions = std::move(transactions);
    s.header.transactions_root = consensus::merkle_root(ids);
    s.header.signature = signer.sign(s.header.signing_digest());
    return s;
}

std::vector<std::pair<OutPoint, Output>> outputs_of(const consensus::ConsensusState& state, const Hash32& owner) {
    std::vector<std::pair<OutPoint, Output>> out;
    for (const auto& [outpoint, output] : state.utxos) {
        if (output.owner == owner) out.emplace_back(outpoint, output);
    }
    // Largest first, so low indexes are the best funded. The stable sort leaves outputs of equal
    // value in the order the state lists them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.value > b.second.value; });
    return out;
}

// Returns the first broken rule as text, or an empty string if all hold, so a test that compares
// it with "" prints what went wrong.
std::string broken_invariant(const NodeState& node) {
    // Collects the inputs of transactions and tickets alike: a failed insert means two members
    // claim the same outpoint, even across the two pools.
    std::set<OutPoint> expected_reserved;
    std::uint64_t bytes = 0;
    const EntryFees& tx_fees = node.transactions().fees();
    for (const auto& [id, tx] : node.transaction_pool()) {
        if (consensus::transaction_id(tx) != id) return "a transaction is filed under another id";
        const auto fee = tx_fees.find(id);
        if (fee == tx_fees.end()) return "a pending transaction has no fee entry";
        if (fee->second.size != tx.canonical(true).size()) return "a transaction's size entry is wrong";
        bytes += fee->second.size;
        for (const auto& input : tx.inputs) {
            if (!expected_reserved.insert(input.previous_output).second) return "an outpoint is reserved twice";
        }
    }
    const EntryFees& ticket_fees = node.tickets().fees();
    for (const auto& [id, t] : node.ticket_pool()) {
        if (t.id() != id) return "a ticket is filed under another id";
        const auto fee = ticket_fees.find(id);
        if (fee == ticket_fees.end()) return "a pending ticket has no fee entry";
        if (fee->second.size != t.canonical_size()) return "a ticket's size entry is wrong";
        for (const auto& input : t.inputs) {
            if (!expected_reserved.insert(input.previous_output).second) return "an outpoint is reserved twice";
        }
    }
    // Each member was found to have a fee entry above, so equal counts rule out entries left
    // behind by departed members.
    if (tx_fees.size() != node.transaction_pool().size() || ticket_fees.size() != node.ticket_pool().size()) {
        return "entry_fees holds entries of no pool member";
    }
    // With the size equal to the pool's, each ranked entry must also name a member and carry the
    // fee filed for it; a stale fee fails here.
    const auto ranked = [&](const FeeRanking& ranking, const EntryFees& fees, const auto& pool) {
        if (ranking.size() != pool.size()) return false;
        for (const RankedEntry& entry : ranking) {
            const auto fee = fees.find(entry.id);
            if (!pool.contains(entry.id) || fee == fees.end() || !(fee->second == entry.fee)) return false;
        }
        return true;
    };
    if (!ranked(node.transactions().ranking(), tx_fees, node.transaction_pool()))
        return "the transaction ranking differs from the pool";
    if (!ranked(node.tickets().ranking(), ticket_fees, node.ticket_pool()))
        return "the ticket ranking differs from the pool";
    // Only transactions were added to this sum; ticket sizes are checked one by one above.
    if (bytes != node.transactions().bytes()) return "transaction_pool_bytes differs from the sum of sizes";
    if (expected_reserved != node.reserved_inputs()) return "reserved_inputs differs from the members' inputs";
    for (const auto& [key, pending] : node.candidate_pool()) {
        if (!(CandidateKey::of(pending.sidecar) == key)) return "a candidate is filed under another key";
        // The fee is worked out again only for candidates checked on the current tip, since the
        // full check runs against that tip and would not match a result from an earlier one.
        if (pending.checked_on == node.chain().tip_hash()) {
            const auto fee = node.pending_candidate_fee(pending.sidecar);
            if (!fee || *fee != pending.fee) return "a candidate's kept fee differs from its full check";
        }
    }
    return {};
}

}  // namespace ozra::app::consensus_node::test

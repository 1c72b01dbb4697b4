/*
 * Builds the wallets, nodes and chain states that the wallet tests run on. Keys come from fixed
 * labels or numbers, so they are the same in every run. Nodes get their chain by submitting
 * fixture blocks one after another, and extra outputs go into a copied state without touching a
 * node. Setup failures are thrown, while the input_values overloads read back what a selection or
 * transaction spends.
 */
#include "wallet_node.hpp"

#include <stdexcept>

#include "consensus/hashing.hpp"

namespace ozra::app::wallet_commands::test {

namespace {
// The tag and labels must stay as they are: the committed chain pays the key they give for
// "miner", and with another one miner_wallet() would own none of those payouts.
Hash32 fixture_seed(std::string_view label) { return consensus::tagged_hash("OZRA-FIXTURE-KEY", as_bytes(label)); }
}  // namespace

const test_support::TestKey& fixture_miner() {
    // Made once on first use and kept until the program ends, so callers may hold the reference.
    static const test_support::TestKey key(fixture_seed("miner"));
    return key;
}

const test_support::TestKey& fixture_recipient() {
    static const test_support::TestKey key(fixture_seed("recipient"));
    return key;
}

std::unique_ptr<Wallet> miner_wallet() {
    return std::make_unique<Wallet>(SigningKey(Seed(fixture_miner().seed().data())));
}

std::unique_ptr<Wallet> fresh_wallet(std::uint8_t number) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(number);
    // Number 2 gives a5 02 02 and so on to the end; the other 31 bytes keep wallets of different
    // numbers apart.
    seed[0] = 0xa5;
    return std::make_unique<Wallet>(SigningKey(Seed(seed.data())));
}

consensus_node::Node open_node(const ozra::test::TempDir& dir, std::uint64_t height,
                               consensus_node::PoolLimits limits) {
    const auto& fixture = testing::chain_fixture();
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    // Thrown because gtest's ASSERT macros work only in functions that return void.
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = consensus_node::Node::open(std::move(*store), limits);
    if (!node) throw std::runtime_error(node.error().chain());
    // Height 30 submits main()[0] to main()[29], so main()[height] is the next block a test can
    // submit. The height must not exceed the number of main blocks.
    for (const auto& block : fixture.main().first(height)) {
        auto moved = node->submit_block(block, NO_CLOCK);
        if (!moved) throw std::runtime_error(moved.error().chain());
    }
    return std::move(*node);
}

consensus_node::Node open_long_node(const ozra::test::TempDir& dir, std::uint64_t height) {
    const auto& fixture = testing::long_chain_fixture();
    auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
    if (!store) throw std::runtime_error(store.error().chain());
    auto node = consensus_node::Node::open(std::move(*store));
    if (!node) throw std::runtime_error(node.error().chain());
    std::vector<const consensus::HeartbeatBlock*> blocks;
    for (const auto& block : fixture.main()) blocks.push_back(&block);
    for (const auto& block : fixture.side()) blocks.push_back(&block);
    for (const auto& block : fixture.branch("wallet_activity")) blocks.push_back(&block);
    for (const consensus::HeartbeatBlock* block : blocks) {
        // Skips rather than stops, since the three lists are joined end to end and a later list
        // may start at a lower height than the one before it ended.
        if (block->header.height > height) continue;
        auto moved = node->submit_block(*block, NO_CLOCK);
        if (!moved) throw std::runtime_error(moved.error().chain());
    }
    // A height beyond the last block fails no submission above, so only this check catches it.
    if (node->tip_state().height != height) throw std::runtime_error("the long fixture has no height " + std::to_string(height));
    return std::move(*node);
}

consensus::OutPoint extra_outpoint(std::uint8_t id_byte, std::uint32_t index) {
    consensus::OutPoint outpoint;
    // Byte 0x10 gives the id 10 ee ee and so on, so the first byte alone decides the order between
    // these ids.
    outpoint.transaction_id.fill(0xee);
    outpoint.transaction_id[0] = id_byte;
    outpoint.output_index = index;
    return outpoint;
}

// The state is taken by value, so the caller's stays unchanged. Of two extras with the same id
// byte and index, the later one wins.
consensus::ConsensusState with_outputs(consensus::ConsensusState state, const std::vector<ExtraOutput>& outputs) {
    for (const ExtraOutput& extra : outputs)
        state.utxos.insert_or_assign(extra_outpoint(extra.id_byte, extra.index), consensus::Output{extra.owner, extra.value});
    return state;
}

// Values keep the order of the inputs, so tests can check the order of choice too. Every input
// must still be unspent in the given state: pass the one the selection was made from.
std::vector<std::uint64_t> input_values(const consensus::ConsensusState& state, const InputSelection& selection) {
    std::vector<std::uint64_t> out;
    for (const SelectedInput& input : selection.inputs) out.push_back(state.utxos.find(input.outpoint)->value);
    return out;
}

std::vector<std::uint64_t> input_values(const consensus::ConsensusState& state, const consensus::Transaction& tx) {
    std::vector<std::uint64_t> out;
    for (const consensus::Input& input : tx.inputs) out.push_back(state.utxos.find(input.previous_output)->value);
    return out;
}

std::vector<std::uint64_t> input_values(const consensus::ConsensusState& state,
                                        const consensus::TicketTransaction& ticket) {
    std::vector<std::uint64_t> out;
    for (const consensus::TicketInput& input : ticket.inputs)
        out.push_back(state.utxos.find(input.previous_output)->value);
    return out;
}

}  // namespace ozra::app::wallet_commands::test

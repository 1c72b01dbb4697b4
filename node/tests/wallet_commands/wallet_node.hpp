#pragma once
// Wallet tests over a real node on the committed fixture chain. The fixture
// miner's key is the root key of `miner_wallet()`, so the miner's payouts are
// that wallet's own outputs. Cases that need outputs the fixture lacks (many
// small ones, HTLC outputs, heights past the testnet's version switch) add
// them to a copy of the node's tip state; nothing is mined here.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/consensus_node/node.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace ozra::app::wallet_commands::test {

using ozra::testing::NO_CLOCK;
using consensus::COIN;

const test_support::TestKey& fixture_miner();
const test_support::TestKey& fixture_recipient();

// A new wallet whose root key is the fixture miner's (cursor 0).
std::unique_ptr<Wallet> miner_wallet();
// A wallet over a seed of its own, owning nothing on the fixture chain.
std::unique_ptr<Wallet> fresh_wallet(std::uint8_t number);

// A node over a fresh store in `dir` with the main chain up to `height`.
consensus_node::Node open_node(const ozra::test::TempDir& dir, std::uint64_t height,
                               consensus_node::PoolLimits limits = {});

// A copy of `state` with an output added under an outpoint of the given
// transaction id byte (and index), so tests set outpoint order by hand.
// A node over a fresh store in `dir` with the long fixture's active chain up
// to `height` (31 and below: main and side; above: the wallet_activity branch).
consensus_node::Node open_long_node(const ozra::test::TempDir& dir, std::uint64_t height);

struct ExtraOutput {
    std::uint8_t id_byte = 0;
    std::uint32_t index = 0;
    Hash32 owner{};
    std::uint64_t value = 0;
};
consensus::OutPoint extra_outpoint(std::uint8_t id_byte, std::uint32_t index = 0);
consensus::ConsensusState with_outputs(consensus::ConsensusState state, const std::vector<ExtraOutput>& outputs);

// A suite over the tip state of a node on the main chain up to height 30,
// opened once for the whole suite: the cases only read or copy it.
class OnFixtureTip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ozra::test::TempDir();
        tip_ = new consensus::ConsensusState(open_node(*dir_, 30).tip_state());
    }
    static void TearDownTestSuite() {
        delete tip_;
        tip_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    static inline ozra::test::TempDir* dir_ = nullptr;
    static inline consensus::ConsensusState* tip_ = nullptr;
};

// The values of a selection's or a record's inputs as found in the state.
std::vector<std::uint64_t> input_values(const consensus::ConsensusState& state, const InputSelection& selection);
std::vector<std::uint64_t> input_values(const consensus::ConsensusState& state, const consensus::Transaction& tx);
std::vector<std::uint64_t> input_values(const consensus::ConsensusState& state,
                                        const consensus::TicketTransaction& ticket);

}  // namespace ozra::app::wallet_commands::test

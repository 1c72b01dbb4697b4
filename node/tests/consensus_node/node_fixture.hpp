#pragma once
// Nodes over real chain stores in temporary directories, fed with the
// committed fixture chain, and signed transfers and tickets that spend the
// fixture's outputs with the fixture's keys.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus/hashing.hpp"
#include "consensus/types.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace ozra::app::consensus_node::test {

using ozra::testing::NO_CLOCK;

const ozra::testing::ChainFixture& fixture();

// The fixture's keys, seeded as the fixture miner seeds them.
struct FixtureKeys {
    test_support::TestKey miner;
    test_support::TestKey side_miner;
    test_support::TestKey recipient;
};
const FixtureKeys& keys();
Hash32 address_of(const test_support::TestKey& key);

// A chain store that can be told to refuse its next saves.
class SwitchableStore {
public:
    explicit SwitchableStore(adapters::consensus_store::ConsensusChainStore inner)
        : inner_(std::move(inner)), refuse_saves_(std::make_shared<bool>(false)) {}

    Outcome<std::optional<consensus::Chain>> load() const { return inner_.load(); }
    Outcome<consensus::Chain> new_chain() const { return inner_.new_chain(); }
    Status save(const consensus::Chain& chain) const {
        if (*refuse_saves_) return fail("disk is full");
        return inner_.save(chain);
    }
    void refuse_saves(bool refuse) const { *refuse_saves_ = refuse; }
    const adapters::consensus_store::ConsensusChainStore& inner() const { return inner_; }

private:
    adapters::consensus_store::ConsensusChainStore inner_;
    std::shared_ptr<bool> refuse_saves_;
};

using TestNode = BasicNode<SwitchableStore>;

// A node over a fresh store in `dir`, with the given blocks submitted.
TestNode open_node(const ozra::test::TempDir& dir, std::span<const consensus::HeartbeatBlock> blocks,
                   PoolLimits limits = {});
// The fixture's main chain up to and including `height`.
std::span<const consensus::HeartbeatBlock> main_up_to(std::uint64_t height);

// A transfer of `amount` to `recipient` from one output, paying `fee`, with
// change back to the payer; `extra_outputs` more outputs of 1 unit each to
// the payer make it larger.
consensus::Transaction transfer(const test_support::TestKey& payer, const consensus::OutPoint& outpoint,
                                std::uint64_t value, const Hash32& recipient, std::uint64_t amount, std::uint64_t fee,
                                std::size_t extra_outputs = 0);
// A ticket spending one output, with change back to the payer.
consensus::TicketTransaction ticket(const test_support::TestKey& payer, const consensus::OutPoint& outpoint,
                                    std::uint64_t value, std::uint64_t budget, std::uint64_t fee,
                                    std::uint64_t duration = 20, std::uint8_t seed = 1);

// The winner's candidate carrying `transactions` (sorted by id, as a candidate
// carries them), signed by `signer`.
consensus::Sidecar signed_candidate(const consensus::Winner& winner, std::vector<consensus::Transaction> transactions,
                                    const test_support::TestKey& signer);

// The unspent outputs of `owner` in the state, largest value first.
std::vector<std::pair<consensus::OutPoint, consensus::Output>> outputs_of(const consensus::ConsensusState& state,
                                                                         const Hash32& owner);

// The invariants between the pools, their reservations and their fees; a
// description of the first one broken, or empty.
std::string broken_invariant(const NodeState& node);

}  // namespace ozra::app::consensus_node::test

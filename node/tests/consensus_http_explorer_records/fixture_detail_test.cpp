// The stored detail JSON of fixture blocks, compared byte for byte with texts
// assembled here from the blocks' own fields and amounts worked out from how
// the fixture was built.

#include <limits>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "base/hex.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "support/chain_fixture.hpp"
#include "support/network_select.hpp"

namespace ozra::adapters::consensus_http::explorer_records {
namespace {

using consensus::Chain;
using consensus::ConsensusState;
using consensus::HeartbeatBlock;
using ozra::testing::chain_fixture;

// Passed as the second argument of every submit that rebuilds the chain, at the top of the 64-bit
// range.
constexpr std::uint64_t REPLAY = std::numeric_limits<std::uint64_t>::max();
// Valid only before the first halving, which the transfer test asserts before it relies on this
// amount.
constexpr std::uint64_t FIRST_SUBSIDY = 5'000'000'000;

// Built once, on first use, by submitting the fixture's main blocks in order on top of genesis,
// then shared by the tests here. It is static and const because state_of hands out references into
// it, which must outlive each test.
const Chain& main_chain() {
    static const Chain chain = [] {
        const auto& f = chain_fixture();  // selects the fixture's network first
        auto built = Chain::from_genesis();
        EXPECT_TRUE(built);
        for (const HeartbeatBlock& block : f.main()) EXPECT_TRUE(built->submit(block, REPLAY));
        return std::move(built).value();
    }();
    return chain;
}

// Nothing is escaped, which is enough for the hexadecimal texts passed in here.
std::string q(const std::string& text) { return "\"" + text + "\""; }
std::string n(std::uint64_t value) { return std::to_string(value); }
// For the members that name an owner while only a public key is at hand; stored owners are already
// addresses and go straight through hex.
std::string address(const Hash32& key) { return hex(consensus::key_address(key)); }

// Both totals are summed here instead of being passed in, so the expected text ties each total to
// its parts: 0 + 1,000,000 + 5,210,527 gives a heartbeat total of 6,210,527. The optional pair is
// the subsidy first, then the Ledger's share of the fees; without it the ledger member is null,
// not left out.
std::string rewards_text(std::uint64_t fee_share, std::uint64_t inclusion, std::uint64_t expenditure,
                         std::optional<std::pair<std::uint64_t, std::uint64_t>> ledger) {
    std::string out = "{\"heartbeat\":{\"total\":" + n(fee_share + inclusion + expenditure) +
                      ",\"ledger_transaction_fees\":" + n(fee_share) + ",\"ticket_inclusion_fees\":" + n(inclusion) +
                      ",\"expenditure\":" + n(expenditure) + "},\"ledger\":";
    if (ledger) {
        out += "{\"total\":" + n(ledger->first + ledger->second) + ",\"subsidy\":" + n(ledger->first) +
               ",\"ledger_transaction_fees\":" + n(ledger->second) + "}";
    } else {
        out += "null";
    }
    return out + "}";
}

// Value and owner come from the caller, since an input carries only a reference to the output it
// spends. The last two members are fixed at null, so this fits only inputs spent with a plain key
// and signature.
std::string input_text(const consensus::OutPoint& spent, const Hash32& key, const Bytes& signature,
                       std::uint64_t value, const std::string& owner) {
    return "{\"transaction_id\":" + q(hex(spent.transaction_id)) + ",\"output_index\":" + n(spent.output_index) +
           ",\"public_key\":" + q(hex(key)) + ",\"signature\":" + q(hex(signature)) + ",\"value\":" + n(value) +
           ",\"owner\":" + q(owner) + ",\"htlc_branch\":null,\"preimage\":null}";
}

// The fixture buys every ticket from one input; the bootstrap ticket pays a
// fee of 1,000,000, the later ones 20,000.
std::string ticket_text(const consensus::TicketTransaction& ticket, const HeartbeatBlock& block,
                        const ConsensusState& spent_from, std::uint64_t fee) {
    // Only the first input is rendered, so a ticket with more than one would not match the
    // expected text.
    const auto& input = ticket.inputs.at(0);
    std::string change = "null";
    if (ticket.change) change = "{\"owner\":" + q(hex(ticket.change->owner)) + ",\"value\":" + n(ticket.change->value) + "}";
    // The input's value is looked up in spent_from, which has to be the state before the block,
    // where the spent output is still present. The lifecycle is the same duration + 9 that
    // released_at spreads the budget over: a duration of 10 gives 19 Heartbeats.
    return "{\"id\":" + q(hex(ticket.id())) + ",\"version\":" + n(ticket.version) + ",\"budget\":" + n(ticket.budget) +
           ",\"duration\":" + n(ticket.duration) + ",\"lifecycle_heartbeats\":" + n(ticket.duration + 9) +
           ",\"fee\":" + n(fee) + ",\"fee_recipient\":" + q(address(block.header.miner_public_key)) +
           ",\"mining_public_key\":" + q(hex(ticket.mining_public_key)) + ",\"lottery_seed\":" +
           q(hex(ticket.lottery_seed)) + ",\"inputs\":[" +
           input_text(input.previous_output, input.public_key, input.signature,
                      spent_from.utxos.find(input.previous_output)->value, address(input.public_key)) +
           "],\"change\":" + change + "}";
}

// Budget slices released at height h: each tracked ticket pays its budget
// over duration + 9 Heartbeats, the remainder one unit at a time first.
std::uint64_t released_at(const ConsensusState& parent, const HeartbeatBlock& block) {
    // For a budget of 99,000,000 and a duration of 10, the spread is 19, the quotient 5,210,526
    // and the remainder 6. Ages 0 to 5 therefore pay 5,210,527 and ages 6 to 18 pay 5,210,526,
    // which adds up to the whole budget.
    const std::uint64_t h = block.header.height;
    std::uint64_t total = 0;
    auto release = [&](std::uint64_t start, std::uint64_t budget, std::uint64_t duration) {
        const std::uint64_t age = h - start, spread = duration + 9;
        // From age == spread on, the budget is used up and the ticket adds nothing, even if the
        // state still tracks it.
        if (age < spread) total += budget / spread + (age < budget % spread ? 1 : 0);
    };
    for (const auto& [id, t] : parent.tracked_tickets) release(t.start_height, t.budget, t.duration);
    // The parent state does not know the block's own tickets yet, so they are added here with age
    // 0 and pay their first slice in the block that includes them.
    for (const auto& t : block.tickets) release(h, t.budget, t.duration);
    return total;
}

// Runs both steps under test, block to view and view to JSON. A failed view is reported and yields
// an empty string, so the caller's comparison fails too instead of reading a missing view. The
// parent is null for genesis alone.
std::string detail_of(const HeartbeatBlock& block, const ConsensusState* parent) {
    auto view = block_detail_view(block, parent);
    EXPECT_TRUE(view) << view.error().to_string();
    return view ? block_detail_json(*view) : "";
}

// The hash must belong to a state the chain still retains, since at() throws for an unknown one.
const ConsensusState& state_of(const Hash32& hash) {
    return main_chain().retained_states().at(hash);
}

TEST(FixtureBlockDetail, GenesisHasNoAmounts) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    // With no starting hash the list begins at genesis, so its front is the block without a
    // parent.
    const HeartbeatBlock& genesis = *main_chain().canonical_blocks_after(std::nullopt).front();
    ASSERT_TRUE(genesis.tickets.empty());
    EXPECT_EQ(detail_of(genesis, nullptr),
              "{\"block_hash\":" + q(hex(genesis.header.hash())) + ",\"height\":0,\"rewards\":" +
                  rewards_text(0, 0, 0, std::nullopt) + ",\"tickets\":[],\"ledger\":null,\"reward_split\":[]}");
}

TEST(FixtureBlockDetail, TheBootstrapTicketBlock) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    const HeartbeatBlock& block = chain_fixture().main()[0];
    const ConsensusState& genesis = state_of(*block.header.parent);
    // The expected text below holds one ticket and no change. Change would also break the sum of
    // budget and fee that makes up the whole payout.
    ASSERT_EQ(block.tickets.size(), 1u);
    ASSERT_FALSE(block.tickets[0].change);
    // The whole genesis payout of 100,000,000 buys a budget of 99,000,000 and
    // pays 1,000,000 in fees; the new ticket releases ceil(99,000,000 / 19) at once.
    const std::string expected = "{\"block_hash\":" + q(hex(block.header.hash())) + ",\"height\":1,\"rewards\":" +
                                 rewards_text(0, 1'000'000, 5'210'527, std::nullopt) + ",\"tickets\":[" +
                                 ticket_text(block.tickets[0], block, genesis, 1'000'000) +
                                 "],\"ledger\":null,\"reward_split\":[]}";
    EXPECT_EQ(detail_of(block, &genesis), expected);
    // ticket_text took this value from the genesis state, so the search pins it to a literal
    // amount: 99,000,000 of budget plus 1,000,000 of fee.
    EXPECT_NE(expected.find("\"value\":100000000"), std::string::npos);

    // The same block with a reward split: the split is listed in header order.
    HeartbeatBlock split = block;
    // The split is part of the header, so the expected hash is taken from the changed copy, while
    // the amounts and the ticket stay as before. The shares add up to 3,000 basis points, and no
    // entry is listed for the rest. Their addresses are printed as stored, without key_address.
    Hash32 first{}, second{};
    first.fill(0x21);
    second.fill(0x22);
    split.header.reward_split = {consensus::RewardShare{first, 2'500}, consensus::RewardShare{second, 500}};
    const std::string with_split =
        "{\"block_hash\":" + q(hex(split.header.hash())) + ",\"height\":1,\"rewards\":" +
        rewards_text(0, 1'000'000, 5'210'527, std::nullopt) + ",\"tickets\":[" +
        ticket_text(split.tickets[0], split, genesis, 1'000'000) + "],\"ledger\":null,\"reward_split\":[{\"address\":" +
        q(hex(first)) + ",\"basis_points\":2500},{\"address\":" + q(hex(second)) + ",\"basis_points\":500}]}";
    EXPECT_EQ(detail_of(split, &genesis), with_split);
}

TEST(FixtureBlockDetail, LedgerBlocksWithATransfer) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    const auto& f = chain_fixture();
    // The fixture's Ledger blocks are all signed with one transfer; the
    // deadline-fallback form is covered by the Ledger view's own tests.
    int ledger_blocks = 0;
    // Every main block has a parent, so the dereference holds; blocks without a sidecar have no
    // Ledger part and are skipped.
    for (const HeartbeatBlock& block : f.main()) {
        const ConsensusState& parent = state_of(*block.header.parent);
        if (!block.sidecar) continue;
        const auto& sidecar = *block.sidecar;
        const std::string winner = address(f.miner_public_key);
        // Stays 0 for a sidecar without transactions, which makes both halves of the fee 0 below.
        std::uint64_t fee = 0;
        std::string transactions;
        for (const auto& tx : sidecar.transactions) {
            // The fixture's transfer: 500,000 to the recipient for a fee of 1,000, the change back to the miner.
            fee = 1'000;
            const auto& in = tx.inputs.at(0);
            std::string outputs;
            std::uint64_t total = 0;
            // The outputs keep their order in the transaction, and their sum leaves out the fee,
            // which no output carries.
            for (const auto& out : tx.outputs) {
                outputs += std::string(outputs.empty() ? "" : ",") + "{\"owner\":" + q(hex(out.owner)) +
                           ",\"value\":" + n(out.value) + "}";
                total += out.value;
            }
            // The fee of 1,000 is written as literals here, 500 for each side, so the view's split
            // is checked against fixed numbers. The value spent comes from the parent state, as
            // for tickets.
            transactions += "{\"id\":" + q(hex(consensus::transaction_id(tx))) + ",\"version\":" + n(tx.version) +
                            ",\"inputs\":[" +
                            input_text(in.previous_output, in.condition.key()->public_key, in.witness.signature(),
                                       parent.utxos.find(in.previous_output)->value, hex(in.condition.address())) +
                            "],\"outputs\":[" + outputs + "],\"total_output\":" + n(total) + ",\"fee\":1000," +
                            "\"fee_split\":{\"heartbeat_miner\":{\"value\":500,\"owner\":" +
                            q(address(block.header.miner_public_key)) + "},\"ledger_winner\":{\"value\":500,\"owner\":" +
                            q(winner) + "}}}";
        }
        const bool fallback = sidecar.transactions.empty();
        ASSERT_LT(parent.ledger_blocks, 420'768u) << "the first halving lies far beyond the fixture";
        std::string tickets;
        std::uint64_t inclusion = 0;
        for (const auto& ticket : block.tickets) {
            // Each ticket after the bootstrap one adds 20,000, so two tickets in a block would
            // make 40,000 of inclusion fees.
            tickets += std::string(tickets.empty() ? "" : ",") + ticket_text(ticket, block, parent, 20'000);
            inclusion += 20'000;
        }
        // The Heartbeat miner gets fee / 2 and the Ledger side the rest, so an odd unit would go
        // to the Ledger. With a fee of 1,000 both get 500, and the Ledger total is 5,000,000,500.
        const std::string expected =
            "{\"block_hash\":" + q(hex(block.header.hash())) + ",\"height\":" + n(block.header.height) +
            ",\"rewards\":" +
            rewards_text(fee / 2, inclusion, released_at(parent, block), std::pair{FIRST_SUBSIDY, fee - fee / 2}) +
            ",\"tickets\":[" + tickets + "],\"ledger\":{\"candidate_hash\":" + q(hex(sidecar.header.hash())) +
            ",\"candidate_signature\":" + (fallback ? std::string("null") : q(hex(sidecar.header.signature))) +
            ",\"deadline_fallback\":" + (fallback ? "true" : "false") + ",\"winning_ticket_id\":" +
            q(hex(sidecar.header.ticket_id)) + ",\"lottery_heartbeat\":" + q(hex(sidecar.header.lottery_heartbeat)) +
            ",\"lottery_height\":" + n(sidecar.header.lottery_height) + ",\"slot\":" + n(sidecar.header.slot) +
            ",\"transactions\":[" + transactions + "]},\"reward_split\":[]}";
        EXPECT_EQ(detail_of(block, &parent), expected) << "height " << block.header.height;
        ++ledger_blocks;
    }
    // Without this count the test would also pass if no block had a sidecar and the loop compared
    // nothing.
    EXPECT_EQ(ledger_blocks, 4);
}

}  // namespace
}  // namespace ozra::adapters::consensus_http::explorer_records

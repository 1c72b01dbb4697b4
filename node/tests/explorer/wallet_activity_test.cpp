/*
 * Checks how wallet activity rows are derived from transfers, tickets and rewards, first on
 * hand-built transactions and then on a replayed fixture chain. A transfer is valued from the
 * values passed in for its block and otherwise from a consensus state, so the same transaction can
 * give a row or none depending on what is at hand. The chain tests walk back from a start hash
 * block by block, and page_start turns the height returned by one page into the start hash of the
 * next. Expected results are counted from the fixture blocks themselves, independently of the walk
 * under test.
 */
#include <limits>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "app/explorer/view_json.hpp"
#include "app/explorer/wallet_activity.hpp"
#include "base/hex.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "json/record.hpp"
#include "support/chain_fixture.hpp"
#include "support/filled.hpp"

namespace ozra::app::explorer {
namespace {

using consensus::Condition;
using consensus::ConsensusState;
using consensus::HtlcCondition;
using consensus::Input;
using consensus::KeyRef;
using consensus::OutPoint;
using consensus::Output;
using consensus::TicketInput;
using consensus::TicketTransaction;
using consensus::Transaction;
using consensus::Witness;
using ozra::test::filled;

const Hash32 KEY_1 = filled(0xa1);
const Hash32 KEY_2 = filled(0xa2);
const Hash32 FOREIGN = filled(0xf1);
// Addresses hash at run time: the hash functions are chosen after static initialisation.
#define W1 consensus::key_address(KEY_1)
#define W2 consensus::key_address(KEY_2)
#define F1 consensus::key_address(FOREIGN)
// Used directly as an address and not derived from a key, so unlike the macros it can be a
// constant.
const Hash32 F2 = filled(0xf2);
// Builds a new set at each use, since its two addresses have to be hashed at run time.
#define WALLET (AddressSet{W1, W2})
const HtlcCondition HTLC{filled(0xcc), KeyRef{0, KEY_1}, KeyRef{0, FOREIGN}, 50};

// Spends output 0 of the transaction whose id is filled(id), under a single-key condition. The
// witness is a one-byte filler; the rows expected below depend on the condition's address and the
// values, not on a valid signature.
Input key_input(std::uint8_t id, const Hash32& key) {
    return Input{OutPoint{filled(id), 0}, Condition{KeyRef{0, key}}, Witness{Witness::Key{Bytes{1}}}};
}

// Outputs 1..5 of the state: 100 and 50 are the wallet's, 30 and 70 foreign, 20 the wallet's.
ConsensusState spent_from() {
    // Ids 5 and 9 have no entry, so an input that names one of them has no value in this state.
    ConsensusState state;
    state.utxos.insert_or_assign(OutPoint{filled(1), 0}, Output{W1, 100});
    state.utxos.insert_or_assign(OutPoint{filled(2), 0}, Output{W2, 50});
    state.utxos.insert_or_assign(OutPoint{filled(3), 0}, Output{F1, 30});
    state.utxos.insert_or_assign(OutPoint{filled(4), 0}, Output{F1, 70});
    // The largest 64-bit value, so adding any other wallet input to it overflows.
    state.utxos.insert_or_assign(OutPoint{filled(6), 0}, Output{W1, UINT64_MAX});
    return state;
}

std::optional<std::string> addr(const Hash32& a) { return hex(a); }

TEST(TransactionActivity, ClassifiesTransfersByTheWalletsSides) {
    struct Case {
        std::string name;
        std::vector<Input> inputs;
        std::vector<Output> outputs;
        // Values by outpoint handed in beside the state; they are looked up first and can also
        // cover outputs that the state lacks.
        InputValues known;
        // Empty when no row is expected; the amount and counterparty of such a case are then not
        // compared.
        std::optional<std::string> kind;
        std::uint64_t amount;
        std::optional<std::string> counterparty;
    };
    // The condition names KEY_1, but its address is the hash of the whole HTLC and is not in the
    // wallet. The input therefore counts as foreign, and a claim paid to W1 is "received" from the
    // HTLC address.
    const Input claim{OutPoint{filled(5), 0}, Condition{HTLC}, Witness{Witness::HtlcClaim{filled(0x77), Bytes{1}}}};
    // A sent amount is the wallet's inputs less its outputs, so it includes the fee: 100 in and 99
    // back gives 1. If the two sides are equal, as with 50 in and 50 back, the kind is "self" with
    // amount 0, even beside a foreign input. The counterparty is the first foreign output when
    // sending (F2 before F1) and the address of the first foreign input when receiving. An unknown
    // wallet input or a sum over 64 bits gives no row.
    const std::vector<Case> cases = {
        {"foreign only", {key_input(3, FOREIGN)}, {{F2, 25}}, {}, std::nullopt, 0, std::nullopt},
        {"all outputs foreign", {key_input(1, KEY_1)}, {{F2, 60}, {F1, 39}}, {}, "sent", 100, addr(F2)},
        {"paid by a foreign input", {key_input(3, FOREIGN)}, {{F2, 5}, {W1, 25}}, {}, "received", 25, addr(F1)},
        {"wallet pays itself its own inputs' worth", {key_input(3, FOREIGN), key_input(2, KEY_2)}, {{W1, 50}, {F2, 29}},
         {}, "self", 0, std::nullopt},
        {"self-transfer with a fee", {key_input(1, KEY_1)}, {{W2, 99}}, {}, "sent", 1, std::nullopt},
        {"HTLC claim paid to the wallet", {claim}, {{W1, 44}}, {{OutPoint{filled(5), 0}, 45}}, "received", 44,
         addr(Condition{HTLC}.address())},
        {"unknown wallet input", {key_input(9, KEY_1)}, {{F2, 1}}, {}, std::nullopt, 0, std::nullopt},
        {"page values come before the state", {key_input(1, KEY_1)}, {{F2, 1}}, {{OutPoint{filled(1), 0}, 7}}, "sent",
         7, addr(F2)},
        {"wallet inputs overflow", {key_input(1, KEY_1), key_input(6, KEY_1)}, {{F2, 1}}, {}, std::nullopt, 0,
         std::nullopt},
        {"wallet outputs overflow", {key_input(3, FOREIGN)}, {{W1, UINT64_MAX}, {W2, 1}}, {}, std::nullopt, 0,
         std::nullopt},
    };
    const ConsensusState state = spent_from();
    for (const Case& c : cases) {
        Transaction tx;
        tx.inputs = c.inputs;
        tx.outputs = c.outputs;
        // Height 12 and timestamp 3456 are only carried into the row; they play no part in the
        // classification.
        const auto item = transaction_activity(WALLET, tx, &state, c.known, 12, 3456);
        // Has to stop on a mismatch: past this point both item and c.kind are dereferenced.
        ASSERT_EQ(item.has_value(), c.kind.has_value()) << c.name;
        if (!item) continue;
        EXPECT_EQ(*item, (WalletActivityItem{*c.kind, hex(consensus::transaction_id(tx)), 12, 3456, c.amount,
                                             c.counterparty}))
            << c.name;
    }
}

TEST(TicketActivity, OneRowWhenAnyInputIsSignedByAWalletKey) {
    TicketTransaction ticket;
    ticket.budget = 777;
    // The foreign input comes first, so looking at the first signer alone would miss the wallet's
    // ticket.
    ticket.inputs = {TicketInput{OutPoint{filled(3), 0}, FOREIGN, {}}, TicketInput{OutPoint{filled(1), 0}, KEY_1, {}}};
    // The amount is the ticket's budget of 777, not the 130 that outputs 3 and 1 hold in the state
    // above. No state is passed at all.
    EXPECT_EQ(ticket_activity(WALLET, ticket, std::nullopt, std::nullopt),
              (WalletActivityItem{"ticket", hex(ticket.id()), std::nullopt, std::nullopt, 777, std::nullopt}));
    // Drops the KEY_1 input. With just the foreign signer left there is no row, and the same holds
    // for a ticket with no inputs.
    ticket.inputs.pop_back();
    EXPECT_FALSE(ticket_activity(WALLET, ticket, 1, 2));
    ticket.inputs.clear();
    EXPECT_FALSE(ticket_activity(WALLET, ticket, 1, 2));
}

TEST(PendingWalletActivity, TransfersThenTicketsAndNoRowForAChainedSpend) {
    const ConsensusState tip = spent_from();
    Transaction first;
    first.inputs = {key_input(1, KEY_1)};
    first.outputs = {{F2, 90}, {W2, 9}};
    // Taken after the inputs and outputs are filled in, because the id is computed from the
    // transaction's content and would change with them.
    const Hash32 first_id = consensus::transaction_id(first);
    // Spends the wallet change of `first`, which the tip does not hold yet.
    Transaction chained;
    chained.inputs = {Input{OutPoint{first_id, 1}, Condition{KeyRef{0, KEY_2}}, Witness{Witness::Key{Bytes{1}}}}};
    chained.outputs = {{F2, 8}};
    TicketTransaction ticket;
    ticket.budget = 40;
    ticket.inputs = {TicketInput{OutPoint{filled(2), 0}, KEY_2, {}}};

    // The map orders transactions by id, not by dependency. That does not affect the result here,
    // as the chained spend gives no row wherever it stands.
    const std::map<Hash32, Transaction> transactions{{first_id, first}, {consensus::transaction_id(chained), chained}};
    const std::map<Hash32, TicketTransaction> tickets{{ticket.id(), ticket}};
    const auto rows = pending_wallet_activity(WALLET, tip, transactions, tickets);
    // Three pending entries give two rows: the chained spend is left out because its wallet input
    // has no value in the tip state.
    ASSERT_EQ(rows.size(), 2u);
    // 91 is the 100 spent less the 9 that returns to W2; 90 of it goes to F2 and 1 is the fee.
    EXPECT_EQ(rows[0], (WalletActivityItem{"sent", hex(first_id), std::nullopt, std::nullopt, 91, addr(F2)}));
    EXPECT_EQ(rows[1].kind, "ticket");
    // A pending row keeps its height and timestamp keys and writes them as null.
    EXPECT_EQ(json::to_json(rows[1]), "{\"kind\":\"ticket\",\"id\":\"" + hex(ticket.id()) +
                                          "\",\"heartbeat_height\":null,\"timestamp\":null,\"amount\":40,"
                                          "\"counterparty\":null}");
}

TEST(PageStart, FromTheTipOrBelowTheRequestedHeight) {
    // The position in this list is the block height, so the tip is at height 3.
    const std::vector<Hash32> canonical{filled(0), filled(1), filled(2), filled(3)};
    const Hash32 tip = filled(3);
    // The requested height is exclusive. Without one the page starts at the tip; 1 leaves just
    // genesis, 0 leaves nothing, and 3 starts at height 2. Heights above the tip, up to the
    // largest 64-bit value, fall back to the tip and do not index past the list.
    EXPECT_EQ(page_start(tip, canonical, std::nullopt), tip);
    EXPECT_EQ(page_start(tip, canonical, 0), std::nullopt);
    EXPECT_EQ(page_start(tip, canonical, 1), filled(0));
    EXPECT_EQ(page_start(tip, canonical, 3), filled(2));
    EXPECT_EQ(page_start(tip, canonical, 4), tip);
    EXPECT_EQ(page_start(tip, canonical, UINT64_MAX), tip);
}

// ---------------------------------------------------------------- the fixture chain

struct FixtureWallet {
    consensus::Chain chain;
    std::vector<Hash32> canonical;  // by height
    AddressSet miner;
    Hash32 recipient{};
};

// Builds a chain from genesis and submits the fixture's main blocks in order. Limits, when given,
// are set before the first block so that they apply during the whole replay.
FixtureWallet replay(std::optional<consensus::ChainLimits> limits = std::nullopt) {
    const auto& fixture = ozra::testing::chain_fixture();
    auto chain = consensus::Chain::from_genesis();
    EXPECT_TRUE(chain);
    if (limits) chain->set_limits(*limits);
    // Genesis is put in first and each block's hash is appended after it, which makes the index
    // equal to the height.
    std::vector<Hash32> canonical{fixture.genesis};
    for (const consensus::HeartbeatBlock& block : fixture.main()) {
        EXPECT_TRUE(chain->submit(block, UINT64_MAX));
        canonical.push_back(block.header.hash());
    }
    return FixtureWallet{std::move(chain).value(), std::move(canonical),
                         AddressSet{consensus::key_address(fixture.miner_public_key)},
                         consensus::key_address(fixture.recipient_public_key)};
}

TEST(ConfirmedWalletActivity, PagesFromTheTipToGenesisWithoutGapOrOverlap) {
    const FixtureWallet w = replay();
    const Hash32 tip = w.chain.tip_hash();
    // The reference result: one page large enough for the whole chain, which the smaller pages
    // below must reproduce.
    const ConfirmedActivity whole = confirmed_wallet_activity(w.chain, {}, {}, w.miner, tip, ACTIVITY_PAGE_BLOCKS);
    EXPECT_EQ(whole.scanned, 31u);  // heights 30 down to 0
    EXPECT_EQ(whole.next_before_height, std::nullopt);

    // What the miner did, counted from the blocks: the tickets it signed (the
    // bootstrap ticket is signed by the public bootstrap key) and every transfer.
    const Hash32& miner_key = ozra::testing::chain_fixture().miner_public_key;
    // Counted straight from the blocks, so that the comparison does not rest on the code under
    // test.
    std::size_t tickets = 0;
    std::size_t transfers = 0;
    for (const auto& block : ozra::testing::chain_fixture().main()) {
        for (const auto& ticket : block.tickets)
            if (ticket.inputs.at(0).public_key == miner_key) ++tickets;
        if (block.sidecar) transfers += block.sidecar->transactions.size();
    }
    // Without a transfer in the fixture, the checks on sent rows would pass without testing
    // anything.
    ASSERT_GT(transfers, 0u);
    std::size_t seen_tickets = 0;
    std::size_t seen_sent = 0;
    std::optional<std::uint64_t> previous_height;
    for (const WalletActivityItem& item : whole.items) {
        ASSERT_TRUE(item.heartbeat_height);
        if (previous_height) {
            EXPECT_LE(*item.heartbeat_height, *previous_height);  // newest first
        }
        previous_height = item.heartbeat_height;
        // Goes from the row's height to the hash and on to the block, so a row with a wrong height
        // also fails on its timestamp.
        const auto block = w.chain.block(w.canonical.at(*item.heartbeat_height));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(item.timestamp, block->header.timestamp);
        if (item.kind == "ticket") ++seen_tickets;
        if (item.kind == "sent") {
            ++seen_sent;
            EXPECT_EQ(item.counterparty, hex(w.recipient));
            // 500,000 to the recipient plus the fee the view works out on the parent state.
            const auto& parent = w.chain.retained_states().at(*block->header.parent);
            for (const Transaction& tx : block->sidecar->transactions) {
                if (hex(consensus::transaction_id(tx)) != item.id) continue;
                const auto view = adapters::consensus_http::explorer_records::transaction_view(tx, &parent);
                // Change returned to the miner cancels out, so what is left is the payment plus
                // the fee.
                EXPECT_EQ(item.amount, 500'000 + view.fee.value());
            }
        }
    }
    EXPECT_EQ(seen_tickets, tickets);
    EXPECT_EQ(seen_sent, transfers);

    // Pages of ten blocks: 30..21, 20..11, 10..1, then genesis alone.
    std::vector<WalletActivityItem> paged;
    std::optional<std::uint64_t> before;
    std::vector<std::uint64_t> scanned;
    // The first round has no height and starts at the tip. Each later round passes on
    // next_before_height, which is exclusive, so a page that ends at height 21 is followed by one
    // that starts at 20. Genesis returns no height and ends the loop.
    do {
        const auto start = page_start(tip, w.canonical, before);
        const ConfirmedActivity page = confirmed_wallet_activity(w.chain, {}, {}, w.miner, start, 10);
        paged.insert(paged.end(), page.items.begin(), page.items.end());
        scanned.push_back(page.scanned);
        before = page.next_before_height;
    } while (before);
    EXPECT_EQ(scanned, (std::vector<std::uint64_t>{10, 10, 10, 1}));
    // Equal in content and order: a skipped block would lose rows and a block scanned twice would
    // repeat them.
    EXPECT_EQ(paged, whole.items);
}

TEST(ConfirmedWalletActivity, RewardRowsLeadTheirBlockAndUnknownStartsWalkNothing) {
    const FixtureWallet w = replay();
    const Hash32 tip = w.chain.tip_hash();
    // Rewards are keyed by block hash in hex. In each pair the Heartbeat amount comes first and
    // the ledger amount second.
    WalletRewardsByBlock rewards{{hex(tip), WalletRewards{11, 22}}, {hex(w.canonical[29]), WalletRewards{0, 5}}};
    // Two blocks only, heights 30 and 29, the ones that have rewards.
    const ConfirmedActivity page = confirmed_wallet_activity(w.chain, rewards, {}, w.miner, tip, 2);
    ASSERT_GE(page.items.size(), 3u);
    EXPECT_EQ(page.items[0], (WalletActivityItem{"heartbeat_reward", hex(tip), 30, w.chain.block(tip)->header.timestamp,
                                                 11, std::nullopt}));
    EXPECT_EQ(page.items[1].kind, "ledger_reward");
    EXPECT_EQ(page.items[1].amount, 22u);
    // Finds the first row of height 29, which must be its reward and not a ticket or a transfer.
    const auto at_29 = std::find_if(page.items.begin(), page.items.end(),
                                    [](const WalletActivityItem& i) { return i.heartbeat_height == 29u; });
    ASSERT_NE(at_29, page.items.end());
    EXPECT_EQ(at_29->kind, "ledger_reward");  // a zero Heartbeat amount gives no row
    // 29 is the last height scanned, and as the bound is exclusive the next page begins at 28.
    EXPECT_EQ(page.next_before_height, 29u);

    // A hash the chain does not know and an absent start both give the default result, with no
    // rows and no next height.
    EXPECT_EQ(confirmed_wallet_activity(w.chain, rewards, {}, w.miner, filled(0x99), 200), ConfirmedActivity{});
    EXPECT_EQ(confirmed_wallet_activity(w.chain, rewards, {}, w.miner, std::nullopt, 200), ConfirmedActivity{});
}

// With the parent's state out of memory, a transfer is valued only from the
// stored page; the walk never replays a state.
TEST(ConfirmedWalletActivity, OldBlocksNeedTheStoredValuesOnceTheirParentStateIsGone) {
    // These limits have to make the chain drop some parent state; if it kept them all, the search
    // below would find no block and the test would stop.
    consensus::ChainLimits limits;
    limits.live_window = 4;
    limits.min_checkpoint_spacing = 1'000;
    const FixtureWallet w = replay(limits);
    const auto& blocks = ozra::testing::chain_fixture().main();
    // The oldest block whose parent state the chain has let go of and that carries a transfer.
    const consensus::HeartbeatBlock* old = nullptr;
    // The blocks are in height order, so the first match is the oldest one.
    for (const auto& block : blocks) {
        if (block.sidecar && !block.sidecar->transactions.empty() &&
            !w.chain.retained_states().contains(*block.header.parent)) {
            old = &block;
            break;
        }
    }
    ASSERT_NE(old, nullptr);
    const Hash32 hash = old->header.hash();
    // Counts the sent rows of a page that holds just this one block, given a set of stored input
    // values.
    auto sent_rows = [&](const InputValuesByBlock& values) {
        const ConfirmedActivity page = confirmed_wallet_activity(w.chain, {}, values, w.miner, hash, 1);
        return std::count_if(page.items.begin(), page.items.end(), [](const auto& i) { return i.kind == "sent"; });
    };
    // The block is still found, but its wallet inputs have no value, so its transfers give no
    // rows.
    EXPECT_EQ(sent_rows({}), 0);

    // The detail the projection stored while the state was at hand.
    const consensus::Chain full = replay().chain;
    const auto detail =
        adapters::consensus_http::explorer_records::block_detail_view(*old, &full.retained_states().at(*old->header.parent));
    ASSERT_TRUE(detail);
    // The values pass through the JSON text and back, so the writer and the reader of the stored
    // detail must agree.
    const InputValuesByBlock values = projected_input_values({adapters::consensus_http::explorer_records::block_detail_json(*detail)});
    EXPECT_EQ(sent_rows(values), static_cast<std::ptrdiff_t>(old->sidecar->transactions.size()));
}

}  // namespace
}  // namespace ozra::app::explorer

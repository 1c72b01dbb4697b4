// Mines the deterministic testnet fixture chains the test suites replay
// (tests never mine), and writes them as JSON. See node/tests/data/README.md
// for the shape of the output.
//
//   make_fixture_chain OUTPUT.json [--threads N] [--main-length N]
//   make_fixture_chain --extend INPUT.json OUTPUT.json --add BRANCH... [--threads N]
//   make_fixture_chain --help
//
// The first form mines a chain from the pinned testnet genesis. Block h has
// the timestamp genesis + 60 h, so the target stays at the proof-of-work
// limit. The first block spends the genesis payout into the bootstrap ticket
// (for the fixture miner key); later blocks buy more tickets from the miner's
// payouts, and whenever the lottery has a winner the next block carries its
// Ledger block: a signed candidate with a transfer before the deadline, the
// empty unsigned fallback at it. After the main chain, a heavier side branch
// forks off near its top (a reorganisation), and a branch with an invalid
// block (wrong post-state root) hangs off the side branch, for rejection
// tests. --main-length sets the height of the main chain (default 30); a
// length past the testnet's Stratum activation height (314) mines
// Stratum-form blocks too, at about 2^26 hashes per block.
//
// The second form never mines what INPUT holds: it replays INPUT's blocks
// (refusing the file unless exactly its invalid blocks are refused), copies
// them unchanged, and appends the named branches in the order given, each
// mined on top of what came before. A branch name already in INPUT is
// refused. To grow the fixture, add a branch builder to BRANCH_BUILDERS and
// run the second form with INPUT = OUTPUT = the long fixture.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/line_writer.hpp"
#include "consensus/block_template.hpp"
#include "consensus/bootstrap.hpp"
#include "consensus/chain.hpp"
#include "consensus/difficulty.hpp"
#include "consensus/encoding.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"
#include "consensus/lottery.hpp"
#include "consensus/network.hpp"
#include "consensus/signing.hpp"
#include "consensus/transition.hpp"
#include "consensus/tickets.hpp"
#include "consensus/transition_payouts.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "base/sha256.hpp"
#include "json/record.hpp"
#include "support/chain_fixture.hpp"
#include "support/test_keys.hpp"
#include "fixture_blocks.hpp"

const char* const ozra::fixture_tools::TOOL_NAME = "make_fixture_chain";

namespace {

using namespace ozra;
using namespace ozra::consensus;

constexpr std::uint64_t NO_TIME_BOUND = std::numeric_limits<std::uint64_t>::max();

using fixture_tools::die;
using fixture_tools::need;

using fixture_tools::Key;
using fixture_tools::owned_outputs;
using fixture_tools::signed_ticket;
using fixture_tools::timestamp_at;

Hash32 seed_of(std::string_view label) { return testing::fixture_key_seed(label); }

Transaction signed_transfer(const Key& payer, const std::pair<OutPoint, Output>& input, const Hash32& recipient,
                            std::uint64_t amount, std::uint64_t fee) {
    Transaction tx;
    tx.version = 3;
    tx.inputs.push_back(Input{input.first, Condition{KeyRef{0, payer.public_key()}}, Witness{Witness::Key{}}});
    tx.outputs.push_back(Output{recipient, amount});
    const std::uint64_t change = input.second.value - amount - fee;
    if (change > 0) tx.outputs.push_back(Output{payer.address(), change});
    const std::uint64_t values[] = {input.second.value};
    SigningDigests digests = need(tx.signing_digests(values), "transaction digests");
    std::get<Witness::Key>(tx.inputs[0].witness.value).signature = payer.sign(need(digests.digest(0), "tx digest"));
    return tx;
}

struct Keys {
    Key bootstrap{BOOTSTRAP_TICKET_SEED};
    Key miner{seed_of("miner")};
    Key side_miner{seed_of("side miner")};
    Key recipient{seed_of("recipient")};
};

struct Miner {
    Chain chain;
    const Keys& keys;
    unsigned threads;
    std::vector<HeartbeatBlock> blocks;  // in submission order
    std::uint64_t signed_ledger_blocks = 0;
    std::uint64_t fallback_ledger_blocks = 0;
    std::uint64_t tickets = 0;

    struct Body {
        std::vector<TicketTransaction> tickets;
        std::optional<Sidecar> sidecar;
    };

    // Tickets and the Ledger block for the child of `state`.
    Body prepare(const ConsensusState& state, bool buy_tickets) {
        const std::uint64_t height = state.height + 1;
        std::vector<TicketTransaction> tickets_of_block;
        std::vector<OutPoint> used;

        const Hash32 bootstrap_address = keys.bootstrap.address();
        if (state.minted == GENESIS_PAYOUT && state.tracked_tickets.empty()) {
            for (const auto& owned : owned_outputs(state, bootstrap_address)) {
                tickets_of_block.push_back(signed_ticket(
                    keys.bootstrap, owned, 99'000'000, 10, 1'000'000, keys.miner.public_key(),
                    tagged_hash("OZRA-BOOTSTRAP-TICKET-v1", keys.miner.public_key())));
                used.push_back(owned.first);
                break;
            }
        }
        auto miner_funds = owned_outputs(state, keys.miner.address());
        // More tickets while the chain is young: one per block, from the
        // miner's largest payout, long enough to keep the lottery going.
        if (buy_tickets && tickets_of_block.empty() && !miner_funds.empty() && height <= 12) {
            const std::uint64_t duration = 60;
            const std::uint64_t budget = 2'000'000 + 10'000 * height;
            const std::uint64_t fee = 20'000;
            const auto& funding = miner_funds.front();
            const std::uint64_t minimum = std::max<std::uint64_t>(
                1'000'000, (5'000'000'000ULL * (duration + 9) + 40'959) / 40'960);
            if (funding.second.value > std::max(budget, minimum) + fee) {
                tickets_of_block.push_back(signed_ticket(keys.miner, funding, std::max(budget, minimum), duration,
                                                         fee, keys.miner.public_key(),
                                                         tagged_hash("OZRA-FIXTURE-SEED", as_bytes(std::to_string(height)))));
                used.push_back(funding.first);
            }
        }
        std::sort(tickets_of_block.begin(), tickets_of_block.end(),
                  [](const auto& a, const auto& b) { return a.id() < b.id(); });
        this->tickets += tickets_of_block.size();

        std::optional<Sidecar> sidecar;
        const InclusionWinners winners = need(inclusion_winners(state, height), "inclusion winners");
        auto candidate_for = [&](const Winner& w) {
            CandidateHeader c;
            c.version = CANDIDATE_VERSION;
            c.lottery_heartbeat = w.lottery_heartbeat;
            c.lottery_height = w.lottery_height;
            c.parent_anchor = w.parent_anchor;
            c.ticket_id = w.ticket_id;
            c.slot = w.slot;
            c.lottery_output = w.lottery_output;
            return c;
        };
        if (winners.deadline_winner) {
            Sidecar fallback;
            fallback.header = candidate_for(*winners.deadline_winner);
            fallback.header.transactions_root = merkle_root({});
            sidecar = std::move(fallback);
            ++fallback_ledger_blocks;
        } else if (!winners.winners.empty()) {
            const Winner& w = winners.winners.front();
            for (const auto& funding : miner_funds) {
                if (std::find(used.begin(), used.end(), funding.first) != used.end()) continue;
                if (funding.second.value < 1'000'000) break;
                Sidecar signed_sidecar;
                signed_sidecar.header = candidate_for(w);
                signed_sidecar.transactions.push_back(
                    signed_transfer(keys.miner, funding, keys.recipient.address(), 500'000, 1'000));
                const Hash32 tx_id = transaction_id(signed_sidecar.transactions.front());
                signed_sidecar.header.transactions_root = merkle_root(std::vector<Hash32>{tx_id});
                signed_sidecar.header.signature = keys.miner.sign(signed_sidecar.header.signing_digest());
                sidecar = std::move(signed_sidecar);
                ++signed_ledger_blocks;
                break;
            }
        }

        return Body{std::move(tickets_of_block), std::move(sidecar)};
    }

    HeartbeatBlock next_block(const ConsensusState& state, const Key& miner_key, bool buy_tickets) {
        return next_block_at(state, timestamp_at(state.height + 1), miner_key, buy_tickets);
    }

    HeartbeatBlock next_block_at(const ConsensusState& state, std::uint64_t timestamp, const Key& miner_key,
                                 bool buy_tickets) {
        const std::uint64_t height = state.height + 1;
        Body body = prepare(state, buy_tickets);
        std::atomic<bool> stop{false};
        print_error_line("mining height " + std::to_string(height) + " (" + std::to_string(body.tickets.size()) +
                         " tickets" + (body.sidecar ? ", Ledger block" : "") + ")...");
        auto mined = need(mine_child_until_with_counter(state, timestamp, miner_key.public_key(),
                                                        std::move(body.tickets), std::move(body.sidecar), threads,
                                                        stop, nullptr),
                          "mining");
        if (!mined) die("search stopped");
        return std::move(mined->block);
    }

    Hash32 submit(HeartbeatBlock block) {
        const Hash32 hash = block.header.hash();
        blocks.push_back(block);
        need(chain.submit(std::move(block), NO_TIME_BOUND), "submitting a mined block");
        return hash;
    }

    // Mines `count` blocks on top of `parent`; returns the last hash.
    Hash32 extend(Hash32 parent, std::uint64_t count, const Key& miner_key, bool buy_tickets) {
        for (std::uint64_t i = 0; i < count; ++i) {
            auto state = chain.state(parent);
            if (!state) die("no state for the parent");
            parent = submit(next_block(**state, miner_key, buy_tickets));
        }
        return parent;
    }

    // A child of `parent` with a valid proof of work but a wrong post-state
    // root: it passes every check before the state transition.
    Hash32 invalid_child(const Hash32& parent) {
        auto state = chain.state(parent);
        if (!state) die("no state for the parent");
        Body body = prepare(**state, false);
        HeartbeatBlock block = need(child_template(**state, timestamp_at((*state)->height + 1),
                                                   keys.side_miner.public_key(), {}, std::move(body.tickets),
                                                   std::move(body.sidecar)),
                                    "template");
        block.header.post_state_root[0] ^= 0x5a;
        block.header = search(block.header);
        const Hash32 hash = block.header.hash();
        blocks.push_back(std::move(block));
        return hash;
    }

    // A block of any validity on `parent` (not submitted): the proof of work
    // only, for descendants of the invalid block.
    Hash32 unchecked_child(const Hash32& parent, const HeartbeatHeader& parent_header) {
        HeartbeatBlock block;
        block.header = parent_header;
        block.header.tickets_root = merkle_root({});
        block.header.candidate_hash.reset();
        block.header.height = parent_header.height + 1;
        block.header.parent = parent;
        block.header.timestamp = timestamp_at(block.header.height);
        block.header.target = need(next_target(parent_header.target, parent_header.timestamp - 60,
                                               parent_header.timestamp),
                                   "target");
        block.header.nonce = 0;
        block.header = search(block.header);
        const Hash32 hash = block.header.hash();
        blocks.push_back(std::move(block));
        return hash;
    }

    HeartbeatHeader search(const HeartbeatHeader& header) {
        print_error_line("mining unchecked block at height " + std::to_string(header.height) + "...");
        std::atomic<bool> stop{false};
        std::optional<HeartbeatHeader> found = mine_nonce_with_workers(header, threads, stop, nullptr);
        if (!found) die("nonce space exhausted");
        return *found;
    }
};

// What the document names besides its blocks.
struct Document {
    Hash32 miner_public_key{};
    Hash32 side_miner_public_key{};
    Hash32 recipient_public_key{};
    Hash32 genesis{};
    Hash32 main_tip{};
    std::uint64_t main_length = 0;
    std::uint64_t fork_height = 0;
    std::uint64_t side_length = 0;
    std::uint64_t invalid_branch_length = 0;
    Hash32 side_tip{};
    Hash32 invalid_block{};
    Hash32 invalid_branch_tip{};
    std::vector<testing::FixtureBranch> branches;
};

void write_document(const std::string& output, const Document& d, const std::vector<HeartbeatBlock>& blocks) {
    std::ostringstream out;
    out << "{\n  \"network\": \"testnet\",\n";
    out << "  \"miner_public_key\": \"" << hex(d.miner_public_key) << "\",\n";
    out << "  \"side_miner_public_key\": \"" << hex(d.side_miner_public_key) << "\",\n";
    out << "  \"recipient_public_key\": \"" << hex(d.recipient_public_key) << "\",\n";
    out << "  \"genesis\": \"" << hex(d.genesis) << "\",\n";
    out << "  \"main_tip\": \"" << hex(d.main_tip) << "\",\n";
    out << "  \"main_length\": " << d.main_length << ",\n";
    out << "  \"fork_height\": " << d.fork_height << ",\n";
    out << "  \"side_length\": " << d.side_length << ",\n";
    out << "  \"invalid_branch_length\": " << d.invalid_branch_length << ",\n";
    out << "  \"side_tip\": \"" << hex(d.side_tip) << "\",\n";
    out << "  \"invalid_block\": \"" << hex(d.invalid_block) << "\",\n";
    out << "  \"invalid_branch_tip\": \"" << hex(d.invalid_branch_tip) << "\",\n";
    if (!d.branches.empty()) {
        out << "  \"branches\": [\n";
        for (std::size_t i = 0; i < d.branches.size(); ++i) {
            const testing::FixtureBranch& b = d.branches[i];
            out << "    {\"name\": \"" << b.name << "\", \"length\": " << b.length
                << ", \"valid\": " << (b.valid ? "true" : "false") << ", \"parent\": \""
                << hex(*blocks[b.first].header.parent) << "\", \"tip\": \""
                << hex(blocks[b.first + b.length - 1].header.hash()) << "\"}"
                << (i + 1 < d.branches.size() ? ",\n" : "\n");
        }
        out << "  ],\n";
    }
    out << "  \"blocks\": [\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        out << "    " << json::to_json(blocks[i]) << (i + 1 < blocks.size() ? ",\n" : "\n");
    }
    out << "  ]\n}\n";
    std::ofstream file(output);
    file << out.str();
    if (!file) die("cannot write " + output);
}

// ------------------------------------------------------------ branch builders
//
// Each appends blocks to `miner.blocks` (mined on what the chain holds so far)
// and answers whether the chain accepts them; the caller records the branch.

// A branch that is shorter than the active chain above its fork but carries
// more work: every block takes the earliest timestamp the median-time-past
// bound allows, so the difficulty rule tightens the target block by block.
// It forks 12 blocks below the active tip and stops at the first block that
// outweighs the tip.
bool build_heavier_shorter(Miner& miner) {
    const ConsensusState& tip = miner.chain.tip();
    const std::uint64_t span = 12;
    if (tip.height < span) die("the chain is too short for the heavier branch");
    const BigUint tip_work = tip.work;
    Hash32 parent = miner.chain.canonical_blocks_after(tip.height - span - 1).front()->header.hash();
    std::uint64_t length = 0;
    while (miner.chain.tip_hash() != parent) {
        auto state = miner.chain.state(parent);
        if (!state) die("no state for the parent");
        const std::uint64_t timestamp = need((*state)->median_time_past(), "median time past") + 1;
        parent = miner.submit(miner.next_block_at(**state, timestamp, miner.keys.side_miner, false));
        ++length;
        if (length >= span) die("the heavier branch is not shorter than the active chain");
    }
    if (!(miner.chain.tip().work > tip_work)) die("the heavier branch did not become active");
    return true;
}

// The template of a child of `parent` (valid as it stands), for the refused
// blocks below to spoil one field of before mining it.
HeartbeatBlock child_of(Miner& miner, const Hash32& parent) {
    auto state = miner.chain.state(parent);
    if (!state) die("no state for the parent");
    const std::uint64_t timestamp = need((*state)->median_time_past(), "median time past") + 1;
    Miner::Body body = miner.prepare(**state, false);
    return need(child_template(**state, std::max(timestamp, (*state)->block_timestamp + 60),
                               miner.keys.side_miner.public_key(), {}, std::move(body.tickets),
                               std::move(body.sidecar)),
                "template");
}

bool append_spoiled(Miner& miner, HeartbeatBlock block) {
    block.header.nonce = 0;
    block.header = miner.search(block.header);
    miner.blocks.push_back(std::move(block));
    return false;
}

// A child of the heavier branch's second block (whose child's target is below
// the limit) that claims the proof-of-work limit as its target.
bool build_wrong_target(Miner& miner, const Hash32& parent) {
    HeartbeatBlock block = child_of(miner, parent);
    if (block.header.target == POW_LIMIT) die("the parent's child target is the limit");
    block.header.target = POW_LIMIT;
    return append_spoiled(miner, std::move(block));
}

// Children of the genesis with one header field wrong.
bool build_wrong_protocol(Miner& miner) {
    HeartbeatBlock block = child_of(miner, testnet_params().genesis_hash);
    block.header.protocol_version = HEARTBEAT_PROTOCOL_VERSION - 1;
    return append_spoiled(miner, std::move(block));
}

bool build_wrong_network(Miner& miner) {
    HeartbeatBlock block = child_of(miner, testnet_params().genesis_hash);
    block.header.network = std::string(mainnet_params().network_id);
    return append_spoiled(miner, std::move(block));
}

bool build_wrong_height(Miner& miner) {
    HeartbeatBlock block = child_of(miner, testnet_params().genesis_hash);
    block.header.height = 2;
    return append_spoiled(miner, std::move(block));
}

// ------------------------------------------------------- wallet activity
//
// Continues the side branch (the active chain of testnet_chain.json) with
// blocks that the miner mines and funds: the miner's key is the root key of
// the wallet restored from its seed, so every output below belongs to that
// wallet. The miner buys a ticket every ten blocks so that the lottery keeps
// drawing, and every signed Ledger block carries the usual transfer to the
// recipient plus whatever wallet job is due:
//   - first the fan-out: 2 transactions, each paying 10,000 base units twice
//     to each of the receive keys 0 .. 999 (4,000 small outputs in all), and
//     one paying change keys 0 and 1 (so the first unused change key is 2);
//   - in the next signed Ledger block, four HTLC locks (see HTLC_LOCKS), all
//     in one transaction;
//   - once the Ledger block's lottery height allows it, the claim of
//     "claimed" and the refund of "refunded", built by the wallet itself.
// Transfers switch to version 4 when the wallet would (the parent is two
// heights past the switch) and the Ledger block's lottery height allows it.

namespace wallet_commands = ozra::app::wallet_commands;

struct Document;
Hash32 branch_block(const Miner& miner, const Document& d, std::string_view name, std::size_t index);

inline constexpr std::uint64_t FAN_OUT_VALUE = 10'000;
inline constexpr std::uint32_t FAN_OUT_KEYS = 1'000;
inline constexpr std::uint32_t FAN_OUT_ROUNDS = 4;
inline constexpr std::uint64_t CHANGE_KEY_VALUE = 20'000;
inline constexpr std::uint64_t ACTIVITY_FEE = 1'000;

// A lock whose swap key (of its payment hash) is the wallet's on one side and
// the recipient's key on the other. Timeouts count from the lock's height.
struct HtlcLockPlan {
    const char* name;
    std::uint64_t value;
    bool wallet_receives;  // the wallet claims it; else the wallet refunds it
    std::uint64_t timeout_after_lock;
};

inline constexpr HtlcLockPlan HTLC_LOCKS[] = {
    {"claimed", 1'100'000, true, 1'000},        // claimed inside the branch
    {"refunded", 1'200'000, false, 60},         // refunded inside the branch
    {"claimable", 1'300'000, true, 40'320},     // still open, before its timeout
    {"refundable", 1'400'000, false, 61},       // still open, past its timeout
};

Hash32 htlc_preimage(std::string_view name) { return testing::fixture_htlc_preimage(name); }

struct LockedHtlc {
    OutPoint outpoint;
    HtlcCondition condition;
};

struct WalletActivity {
    Miner& miner;
    wallet_commands::Wallet wallet;
    bool fanned_out = false;
    std::optional<std::uint64_t> lock_height;
    std::vector<LockedHtlc> locks;  // in HTLC_LOCKS order
    bool claimed = false;
    bool refunded = false;

    explicit WalletActivity(Miner& m)
        : miner(m), wallet(wallet_commands::SigningKey(wallet_commands::Seed(seed_of("miner").data()))) {
        if (wallet.root_key().public_key() != m.keys.miner.public_key()) die("the wallet's root key is not the miner's");
    }

    bool done() const { return fanned_out && !locks.empty() && claimed && refunded; }

    HtlcCondition condition_for(const HtlcLockPlan& plan, std::uint64_t height) const {
        HtlcCondition c;
        c.payment_hash = Sha256::digest(htlc_preimage(plan.name));
        const KeyRef swap{0, wallet.swap_signing_key(c.payment_hash).public_key()};
        const KeyRef other{0, miner.keys.recipient.public_key()};
        c.recipient = plan.wallet_receives ? swap : other;
        c.refund = plan.wallet_receives ? other : swap;
        c.timeout_height = height + plan.timeout_after_lock;
        return c;
    }

    // A transaction of the root key spending `inputs`, change back to the root.
    Transaction payment(const std::vector<std::pair<OutPoint, Output>>& inputs, std::vector<Output> outputs,
                        std::uint16_t version) const {
        const Key& payer = miner.keys.miner;
        Transaction tx;
        tx.version = version;
        std::vector<std::uint64_t> values;
        std::uint64_t total = 0;
        for (const auto& [outpoint, output] : inputs) {
            tx.inputs.push_back(Input{outpoint, Condition{KeyRef{0, payer.public_key()}}, Witness{Witness::Key{}}});
            values.push_back(output.value);
            total += output.value;
        }
        std::uint64_t paid = ACTIVITY_FEE;
        for (const Output& o : outputs) paid += o.value;
        if (total < paid) die("the miner's output is too small for a wallet job");
        if (total > paid) outputs.push_back(Output{payer.address(), total - paid});
        tx.outputs = std::move(outputs);
        SigningDigests digests = need(tx.signing_digests(values), "transaction digests");
        for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
            std::get<Witness::Key>(tx.inputs[i].witness.value).signature = payer.sign(need(digests.digest(i), "tx digest"));
        }
        return tx;
    }

    // The smallest root output of at least `at_least` that no other part of
    // the block spends, so that the few large ones last.
    std::pair<OutPoint, Output> take(const std::vector<std::pair<OutPoint, Output>>& funds, std::vector<OutPoint>& used,
                                     std::uint64_t at_least) {
        const std::pair<OutPoint, Output>* best = nullptr;
        for (const auto& f : funds) {
            if (f.second.value < at_least || std::find(used.begin(), used.end(), f.first) != used.end()) continue;
            if (best == nullptr || f.second.value <= best->second.value) best = &f;
        }
        if (best == nullptr) die("the miner has no unspent output of " + std::to_string(at_least));
        used.push_back(best->first);
        return *best;
    }

    // The Ledger transactions of a signed block on `state` whose winner drew
    // at `lottery_height`.
    std::vector<Transaction> ledger_transactions(const ConsensusState& state, std::uint64_t lottery_height,
                                                 std::vector<OutPoint>& used) {
        const ChainParams& network = chain_params();
        const std::uint16_t version =
            wallet_commands::transfer_version(network, state.height) == 4 && lottery_height >= network.v4_transaction_height
                ? 4
                : 3;
        auto funds = owned_outputs(state, miner.keys.miner.address());
        std::vector<Transaction> txs;
        txs.push_back(payment({take(funds, used, 1'000'000)},
                              {Output{miner.keys.recipient.address(), 500'000}}, version));
        if (!fanned_out) {
            // Two transactions of two rounds each: the young chain has few
            // large outputs.
            for (std::uint32_t tx_index = 0; tx_index < FAN_OUT_ROUNDS / 2; ++tx_index) {
                std::vector<Output> outputs;
                for (std::uint32_t round = 0; round < 2; ++round) {
                    for (std::uint32_t i = 0; i < FAN_OUT_KEYS; ++i) {
                        outputs.push_back(Output{
                            wallet_commands::key_address(wallet.child_key(wallet_commands::RECEIVE_BRANCH, i)),
                            FAN_OUT_VALUE});
                    }
                }
                txs.push_back(payment({take(funds, used, 2 * FAN_OUT_VALUE * FAN_OUT_KEYS + ACTIVITY_FEE)},
                                      std::move(outputs), version));
            }
            std::vector<Output> change_outputs;
            for (std::uint32_t i = 0; i < 2; ++i) {
                change_outputs.push_back(Output{
                    wallet_commands::key_address(wallet.child_key(wallet_commands::CHANGE_BRANCH, i)),
                    CHANGE_KEY_VALUE});
            }
            txs.push_back(payment({take(funds, used, 1'000'000)}, std::move(change_outputs), version));
            fanned_out = true;
        } else if (!lock_height) {
            const std::uint64_t height = state.height + 1;
            std::vector<Output> outputs;
            std::vector<HtlcCondition> conditions;
            for (const HtlcLockPlan& plan : HTLC_LOCKS) {
                conditions.push_back(condition_for(plan, height));
                outputs.push_back(Output{Condition{conditions.back()}.address(), plan.value});
            }
            txs.push_back(payment({take(funds, used, 10'000'000)}, std::move(outputs), version));
            const Hash32 id = transaction_id(txs.back());
            for (std::uint32_t i = 0; i < conditions.size(); ++i) locks.push_back(LockedHtlc{OutPoint{id, i}, conditions[i]});
            lock_height = height;
        } else if (state.height >= *lock_height) {
            const std::set<OutPoint> reserved(used.begin(), used.end());
            if (!claimed && lottery_height >= network.v4_transaction_height) {
                txs.push_back(need_wallet(wallet.build_htlc_spend(state, reserved, locks[0].outpoint, locks[0].condition,
                                                                  wallet_commands::HtlcClaim{htlc_preimage("claimed")},
                                                                  ACTIVITY_FEE),
                                          "the HTLC claim"));
                claimed = true;
            }
            if (!refunded && lottery_height >= network.v4_transaction_height &&
                lottery_height >= locks[1].condition.timeout_height) {
                txs.push_back(need_wallet(wallet.build_htlc_spend(state, reserved, locks[1].outpoint, locks[1].condition,
                                                                  wallet_commands::HtlcRefund{}, ACTIVITY_FEE),
                                          "the HTLC refund"));
                refunded = true;
            }
        }
        return txs;
    }

    template <class T>
    static T need_wallet(Outcome<T> r, const char* what) {
        if (!r) die(std::string(what) + ": " + r.error().to_string());
        return std::move(r).value();
    }

    HeartbeatBlock next_block(const ConsensusState& state) {
        const std::uint64_t height = state.height + 1;
        std::vector<TicketTransaction> tickets;
        std::vector<OutPoint> used;
        auto funds = owned_outputs(state, miner.keys.miner.address());
        if (height % 10 == 0) {
            const std::uint64_t duration = 60;
            const std::uint64_t budget = std::max<std::uint64_t>(
                need(minimum_ticket_budget(ledger_subsidy(state.minted, state.ledger_blocks), duration), "budget"),
                2'000'000 + 10'000 * height);
            const auto funding = take(funds, used, budget + 1'000'000);
            tickets.push_back(signed_ticket(miner.keys.miner, funding, budget, duration, 20'000,
                                            miner.keys.miner.public_key(),
                                            tagged_hash("OZRA-FIXTURE-SEED", as_bytes(std::to_string(height)))));
            ++miner.tickets;
        }

        std::optional<Sidecar> sidecar;
        const InclusionWinners winners = need(inclusion_winners(state, height), "inclusion winners");
        if (winners.deadline_winner || !winners.winners.empty()) {
            const Winner& w = winners.deadline_winner ? *winners.deadline_winner : winners.winners.front();
            Sidecar s;
            s.header.version = CANDIDATE_VERSION;
            s.header.lottery_heartbeat = w.lottery_heartbeat;
            s.header.lottery_height = w.lottery_height;
            s.header.parent_anchor = w.parent_anchor;
            s.header.ticket_id = w.ticket_id;
            s.header.slot = w.slot;
            s.header.lottery_output = w.lottery_output;
            if (winners.deadline_winner) {
                s.header.transactions_root = merkle_root({});
                ++miner.fallback_ledger_blocks;
            } else {
                if (w.mining_public_key != miner.keys.miner.public_key()) die("a ticket of another key won");
                s.transactions = ledger_transactions(state, w.lottery_height, used);
                std::sort(s.transactions.begin(), s.transactions.end(),
                          [](const auto& a, const auto& b) { return transaction_id(a) < transaction_id(b); });
                std::vector<Hash32> ids;
                for (const Transaction& tx : s.transactions) ids.push_back(transaction_id(tx));
                s.header.transactions_root = merkle_root(ids);
                s.header.signature = miner.keys.miner.sign(s.header.signing_digest());
                ++miner.signed_ledger_blocks;
            }
            sidecar = std::move(s);
        }
        std::atomic<bool> stop{false};
        print_error_line("mining height " + std::to_string(height) + " (" + std::to_string(tickets.size()) +
                         " tickets" + (sidecar ? ", Ledger block of " + std::to_string(sidecar->transactions.size()) +
                                                     " transactions"
                                               : std::string()) +
                         ")...");
        auto mined = need(mine_child_until_with_counter(state, timestamp_at(height), miner.keys.miner.public_key(),
                                                        std::move(tickets), std::move(sidecar), miner.threads, stop,
                                                        nullptr),
                          "mining");
        if (!mined) die("search stopped");
        return std::move(mined->block);
    }

    // Mines on `parent` until `until` says stop; returns the last hash.
    template <class Until>
    Hash32 mine(Hash32 parent, Until until) {
        while (true) {
            auto state = miner.chain.state(parent);
            if (!state) die("no state for the parent");
            if (until(**state)) return parent;
            parent = miner.submit(next_block(**state));
            if (miner.chain.tip_hash() != parent) die("the wallet branch is not the active chain");
        }
    }
};

// Heights 32 up on the side tip: the wallet jobs above, then on to at least
// height 112 and one past the "refundable" lock's timeout.
bool build_wallet_activity(Miner& miner, const Document& d) {
    WalletActivity activity(miner);
    activity.mine(d.side_tip, [&](const ConsensusState& s) {
        if (s.height > 200) die("the wallet jobs did not finish by height 200");
        if (!activity.done()) return false;
        return s.height >= 112 && s.height > activity.locks[3].condition.timeout_height;
    });
    print_error_line("locks at height " + std::to_string(*activity.lock_height));
    return true;
}

// Continues wallet_activity past the Stratum activation height, with tickets
// and routine Ledger blocks, to the activation height + 6.
bool build_stratum_era(Miner& miner, const Document& d) {
    WalletActivity activity(miner);
    activity.fanned_out = activity.claimed = activity.refunded = true;
    activity.lock_height = 0;
    const std::uint64_t top = chain_params().stratum_activation_height + 6;
    activity.mine(branch_block(miner, d, "wallet_activity", SIZE_MAX), [&](const ConsensusState& s) {
        return s.height >= top;
    });
    return true;
}

// Two blocks on the side tip without a Ledger block, which leave the miner's
// lottery win of height 31 unserved: on the second, that winner is due at the
// deadline (only the unsigned fallback may serve it).
bool build_unserved_winner(Miner& miner, const Document& d) {
    // Off the active chain, so each state is the child of the one before.
    auto state = miner.chain.state(d.side_tip);
    if (!state) die("no state for the side tip");
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t height = (*state)->height + 1;
        std::atomic<bool> stop{false};
        print_error_line("mining height " + std::to_string(height) + " without a Ledger block...");
        auto mined = need(mine_child_until_with_counter(**state, timestamp_at(height), miner.keys.miner.public_key(), {},
                                                        std::nullopt, miner.threads, stop, nullptr),
                          "mining");
        if (!mined) die("search stopped");
        auto next = miner.chain.child_state(**state, mined->block);
        if (!next) die("no state for the mined block");
        miner.blocks.push_back(mined->block);
        need(miner.chain.submit(std::move(mined->block), NO_TIME_BOUND), "submitting a mined block");
        state = std::move(next);
    }
    const InclusionWinners winners = need(inclusion_winners(**state, (*state)->height + 1), "inclusion winners");
    if (!winners.deadline_winner || winners.deadline_winner->lottery_height != 31 ||
        winners.deadline_winner->mining_public_key != miner.keys.miner.public_key()) {
        die("the top has no deadline winner of the miner at height 31");
    }
    return true;
}

struct BranchBuilder {
    const char* name;
    bool (*build)(Miner&, const Document&);
};

// The hash of block `index` of an appended branch.
Hash32 branch_block(const Miner& miner, const Document& d, std::string_view name, std::size_t index) {
    for (const testing::FixtureBranch& b : d.branches) {
        if (b.name != name) continue;
        if (index == SIZE_MAX && b.length > 0) index = b.length - 1;  // the tip
        if (index < b.length) return miner.blocks[b.first + index].header.hash();
    }
    die("the branch " + std::string(name) + " must come first");
}

const BranchBuilder BRANCH_BUILDERS[] = {
    {"heavier_shorter", [](Miner& m, const Document&) { return build_heavier_shorter(m); }},
    {"wrong_target",
     [](Miner& m, const Document& d) { return build_wrong_target(m, branch_block(m, d, "heavier_shorter", 1)); }},
    {"wrong_protocol", [](Miner& m, const Document&) { return build_wrong_protocol(m); }},
    {"wrong_network", [](Miner& m, const Document&) { return build_wrong_network(m); }},
    {"wrong_height", [](Miner& m, const Document&) { return build_wrong_height(m); }},
    {"wallet_activity", build_wallet_activity},
    {"stratum_era", build_stratum_era},
    {"unserved_winner", build_unserved_winner},
};

// Replays the committed blocks: exactly the invalid branch and the branches
// marked invalid must be refused.
void replay(Miner& miner, const testing::ChainFixture& f) {
    std::vector<bool> refusable(f.blocks.size(), false);
    for (std::size_t i = 0; i < f.invalid_branch_length; ++i) refusable[f.main_length + f.side_length + i] = true;
    for (const testing::FixtureBranch& b : f.branches) {
        for (std::size_t i = 0; i < b.length; ++i) refusable[b.first + i] = !b.valid;
    }
    for (std::size_t i = 0; i < f.blocks.size(); ++i) {
        miner.blocks.push_back(f.blocks[i]);
        auto r = miner.chain.submit(f.blocks[i], NO_TIME_BOUND);
        if (static_cast<bool>(r) == refusable[i]) {
            die("committed block " + std::to_string(i) + (r ? " was accepted" : " was refused: " + r.error().to_string()));
        }
    }
}

int extend(int argc, char** argv) {
    if (argc < 4) die("usage: make_fixture_chain --extend INPUT.json OUTPUT.json --add BRANCH... [--threads N]");
    const std::string input = argv[2];
    const std::string output = argv[3];
    unsigned threads = 6;
    std::vector<std::string> names;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--threads") {
            threads = static_cast<unsigned>(std::max<unsigned long long>(1, std::strtoull(argv[i + 1], nullptr, 10)));
        } else if (flag == "--add") {
            names.emplace_back(argv[i + 1]);
        } else {
            die("unknown option " + std::string(flag));
        }
    }
    if (!select_network(Network::Testnet)) die("cannot select the testnet");
    const testing::ChainFixture f = testing::load_chain_fixture(input);
    Keys keys;
    Miner miner{need(Chain::from_genesis(), "genesis"), keys, threads, {}};
    replay(miner, f);

    Document d;
    d.miner_public_key = f.miner_public_key;
    d.side_miner_public_key = f.side_miner_public_key;
    d.recipient_public_key = f.recipient_public_key;
    if (d.miner_public_key != keys.miner.public_key() || d.side_miner_public_key != keys.side_miner.public_key()) {
        die("the input was mined with other keys");
    }
    d.genesis = f.genesis;
    d.main_tip = f.main_tip;
    d.main_length = f.main_length;
    d.fork_height = f.fork_height;
    d.side_length = f.side_length;
    d.invalid_branch_length = f.invalid_branch_length;
    d.side_tip = f.side_tip;
    d.invalid_block = f.invalid_block;
    d.invalid_branch_tip = f.invalid_branch().back().header.hash();
    d.branches = f.branches;

    for (const std::string& name : names) {
        for (const testing::FixtureBranch& b : d.branches) {
            if (b.name == name) die("the input already holds the branch " + name);
        }
        const BranchBuilder* builder = nullptr;
        for (const BranchBuilder& candidate : BRANCH_BUILDERS) {
            if (candidate.name == name) builder = &candidate;
        }
        if (builder == nullptr) die("no branch builder named " + name);
        testing::FixtureBranch branch;
        branch.name = name;
        branch.first = miner.blocks.size();
        branch.valid = builder->build(miner, d);
        branch.length = miner.blocks.size() - branch.first;
        if (branch.length == 0) die("the branch " + name + " added no block");
        if (!branch.valid) {
            for (std::size_t i = branch.first; i < miner.blocks.size(); ++i) {
                if (miner.chain.submit(miner.blocks[i], NO_TIME_BOUND)) die("a block of " + name + " was accepted");
            }
        }
        d.branches.push_back(std::move(branch));
        // Written after every branch, so that a long run can be committed
        // branch by branch while the next one is mined.
        write_document(output, d, miner.blocks);
        print_error_line("wrote the branch " + name);
    }
    print_error_line("wrote " + std::to_string(miner.blocks.size()) + " blocks (" +
                     std::to_string(miner.blocks.size() - f.blocks.size()) + " appended) to " + output);
    return 0;
}

}  // namespace

constexpr std::string_view USAGE =
    "usage: make_fixture_chain OUTPUT.json [--threads N] [--main-length N]\n"
    "       make_fixture_chain --extend INPUT.json OUTPUT.json --add BRANCH... [--threads N]";

int main(int argc, char** argv) {
    if (fixture_tools::asked_for_help(argc, argv, USAGE)) return 0;
    if (argc >= 2 && std::string_view(argv[1]) == "--extend") return extend(argc, argv);
    if (argc < 2) die(std::string(USAGE));
    std::string output = argv[1];
    if (output.starts_with("-")) die("unknown option " + output);
    unsigned threads = 6;
    std::uint64_t main_length = 30;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--threads") {
            threads = static_cast<unsigned>(std::max<std::uint64_t>(1, value));
        } else if (flag == "--main-length") {
            main_length = value;
        } else {
            die("unknown option " + std::string(flag));
        }
    }
    if (!select_network(Network::Testnet)) die("cannot select the testnet");
    Keys keys;
    Miner miner{need(Chain::from_genesis(), "genesis"), keys, threads, {}};

    const Hash32 genesis = miner.chain.tip_hash();
    const Hash32 main_tip = miner.extend(genesis, main_length, keys.miner, true);
    // The side branch forks five blocks below the main tip and ends one block
    // higher, so it carries more work and becomes the active chain.
    const std::uint64_t fork_height = main_length - 5;
    const Hash32 fork = miner.chain.canonical_blocks_after(fork_height - 1).front()->header.hash();
    const Hash32 side_tip = miner.extend(fork, 6, keys.side_miner, false);
    if (miner.chain.tip_hash() != side_tip) die("the side branch did not become active");
    // An invalid block on the first side block, and four descendants of it
    // that bring that branch above the active tip's work.
    const Hash32 side_first = miner.chain.canonical_blocks_after(fork_height).front()->header.hash();
    Hash32 invalid = miner.invalid_child(side_first);
    Hash32 cursor = invalid;
    HeartbeatHeader cursor_header = miner.blocks.back().header;
    for (int i = 0; i < 5; ++i) {
        cursor = miner.unchecked_child(cursor, cursor_header);
        cursor_header = miner.blocks.back().header;
    }

    Document d;
    d.miner_public_key = keys.miner.public_key();
    d.side_miner_public_key = keys.side_miner.public_key();
    d.recipient_public_key = keys.recipient.public_key();
    d.genesis = genesis;
    d.main_tip = main_tip;
    d.main_length = main_length;
    d.fork_height = fork_height;
    d.side_length = 6;
    d.invalid_branch_length = 6;
    d.side_tip = side_tip;
    d.invalid_block = invalid;
    d.invalid_branch_tip = cursor;
    write_document(output, d, miner.blocks);
    print_error_line("wrote " + std::to_string(miner.blocks.size()) + " blocks (" + std::to_string(miner.tickets) +
                     " tickets, " + std::to_string(miner.signed_ledger_blocks) + " signed and " +
                     std::to_string(miner.fallback_ledger_blocks) + " fallback Ledger blocks) to " + output);
    return 0;
}

// Mines, once, the deterministic testnet fixture chain the test suites replay
// (tests never mine), and writes it as JSON. See node/tests/data/README.md for
// the shape of the output.
//
//   make_fixture_chain OUTPUT.json [--threads N] [--main-length N]
//
// The chain starts from the pinned testnet genesis. Block h has the timestamp
// genesis + 60 h, so the target stays at the proof-of-work limit. The first
// block spends the genesis payout into the bootstrap ticket (for the fixture
// miner key); later blocks buy more tickets from the miner's payouts, and
// whenever the lottery has a winner the next block carries its Ledger block:
// a signed candidate with a transfer before the deadline, the empty unsigned
// fallback at it. After the main chain, a heavier side branch forks off near
// its top (a reorganisation), and a branch with an invalid block (wrong
// post-state root) hangs off the side branch, for rejection tests.
//
// --main-length sets the height of the main chain (default 30); a length past
// the testnet's Stratum activation height (314) mines Stratum-form blocks too,
// at about 2^26 hashes per block.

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
#include "json/record.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace ozra;
using namespace ozra::consensus;

constexpr std::uint64_t NO_TIME_BOUND = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void die(const std::string& message) {
    print_error_line("make_fixture_chain: " + message);
    std::exit(1);
}

template <class T>
T need(CResult<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().to_string());
    return std::move(r).value();
}

// An Ed25519 key from a fixed seed; the fixture keys are public test keys.
class Key : public test_support::TestKey {
public:
    using TestKey::TestKey;
    Hash32 address() const { return key_address(public_key()); }
};

Hash32 seed_of(std::string_view label) { return tagged_hash("OZRA-FIXTURE-KEY", as_bytes(label)); }

std::uint64_t timestamp_at(std::uint64_t height) { return testnet_params().genesis_timestamp + 60 * height; }

// Outputs owned by `owner` that no other part of the block spends yet.
std::vector<std::pair<OutPoint, Output>> owned_outputs(const ConsensusState& state, const Hash32& owner) {
    std::vector<std::pair<OutPoint, Output>> out;
    for (const auto& [outpoint, output] : state.utxos) {
        if (output.owner == owner) out.emplace_back(outpoint, output);
    }
    // Largest first, so that purchases and transfers always find enough.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.value > b.second.value; });
    return out;
}

TicketTransaction signed_ticket(const Key& payer, const std::pair<OutPoint, Output>& input, std::uint64_t budget,
                                std::uint64_t duration, std::uint64_t fee, const Hash32& mining_key,
                                const Hash32& lottery_seed) {
    TicketTransaction ticket;
    ticket.inputs.push_back(TicketInput{input.first, payer.public_key(), {}});
    ticket.budget = budget;
    ticket.duration = duration;
    ticket.mining_public_key = mining_key;
    ticket.lottery_seed = lottery_seed;
    const std::uint64_t change = input.second.value - budget - fee;
    if (change > 0) ticket.change = Output{payer.address(), change};
    const std::uint64_t values[] = {input.second.value};
    SigningDigests digests = need(ticket.signing_digests(values), "ticket digests");
    ticket.inputs[0].signature = payer.sign(need(digests.digest(0), "ticket digest"));
    return ticket;
}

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
        const std::uint64_t height = state.height + 1;
        Body body = prepare(state, buy_tickets);
        std::atomic<bool> stop{false};
        print_error_line("mining height " + std::to_string(height) + " (" + std::to_string(body.tickets.size()) +
                         " tickets" + (body.sidecar ? ", Ledger block" : "") + ")...");
        auto mined = need(mine_child_until_with_counter(state, timestamp_at(height), miner_key.public_key(),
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: make_fixture_chain OUTPUT.json [--threads N] [--main-length N]");
    std::string output = argv[1];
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

    // The document.
    std::ostringstream out;
    out << "{\n  \"network\": \"testnet\",\n";
    out << "  \"miner_public_key\": \"" << hex(keys.miner.public_key()) << "\",\n";
    out << "  \"side_miner_public_key\": \"" << hex(keys.side_miner.public_key()) << "\",\n";
    out << "  \"recipient_public_key\": \"" << hex(keys.recipient.public_key()) << "\",\n";
    out << "  \"genesis\": \"" << hex(genesis) << "\",\n";
    out << "  \"main_tip\": \"" << hex(main_tip) << "\",\n";
    out << "  \"main_length\": " << main_length << ",\n";
    out << "  \"fork_height\": " << fork_height << ",\n";
    out << "  \"side_length\": 6,\n";
    out << "  \"invalid_branch_length\": 6,\n";
    out << "  \"side_tip\": \"" << hex(side_tip) << "\",\n";
    out << "  \"invalid_block\": \"" << hex(invalid) << "\",\n";
    out << "  \"invalid_branch_tip\": \"" << hex(cursor) << "\",\n";
    out << "  \"blocks\": [\n";
    for (std::size_t i = 0; i < miner.blocks.size(); ++i) {
        out << "    " << json::to_json(miner.blocks[i]) << (i + 1 < miner.blocks.size() ? ",\n" : "\n");
    }
    out << "  ]\n}\n";
    std::ofstream file(output);
    file << out.str();
    if (!file) die("cannot write " + output);
    print_error_line("wrote " + std::to_string(miner.blocks.size()) + " blocks (" + std::to_string(miner.tickets) +
                     " tickets, " + std::to_string(miner.signed_ledger_blocks) + " signed and " +
                     std::to_string(miner.fallback_ledger_blocks) + " fallback Ledger blocks) to " + output);
    return 0;
}

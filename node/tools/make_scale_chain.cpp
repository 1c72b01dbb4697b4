// Mines a testnet chain whose unspent-output set is large, for measuring the
// node at scale (scripts/measure_scale keeps it in the build folder; it is
// never committed). Writes the fixture JSON form that store_fixture_chain
// stores (node/tests/data/README.md), with the main chain only.
//
//   make_scale_chain OUTPUT.json --outputs N [--on FIXTURE.json [--branch NAME]] [--then N] [--threads N]
//
// From the pinned testnet genesis, or on the tip of a fixture's branch, or
// without --branch on the tip of its main chain (whose blocks come first in
// the output; the long fixture's `stratum_era` gives 320 blocks past the
// Stratum activation height, where the nonce search is the 80-byte header's,
// several times faster than the whole header's; a chain this tool wrote
// continues where it stopped): block 1
// spends the genesis payout into the bootstrap ticket (for the fixture
// miner's key), and whenever the miner's tickets would stop drawing soon it
// buys one of the longest duration once it can pay it.
// Ledger blocks are not mined but won: each Heartbeat draws a lottery among
// the active tickets, won about one draw in ten, and the next block may carry
// the winner's Ledger block. Here every Heartbeat from the first active
// ticket on is searched until its hash both meets the target and wins the
// draw (about ten times the hashes of a plain block), so that every following
// block carries a Ledger block, filled to the sidecar size limit with one
// fan-out transaction: about 13,000 new outputs a block, the fewest blocks
// the rules allow. The fan-out stops at the first block after which the set
// holds at least N outputs. Then come the --then ordinary blocks (none by
// default), mined as a miner does: each meets its target whatever the draw,
// and when a draw is won the next block carries that Ledger block with one
// small transfer of the miner's (ORDINARY_PAYEES new outputs and the change),
// so the set grows by a few outputs a block as in everyday use. Block h has
// the timestamp genesis + 60 h.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/consensus_node/prepared_heartbeat.hpp"
#include "base/hex.hpp"
#include "base/line_writer.hpp"
#include "consensus/block_template.hpp"
#include "consensus/bootstrap.hpp"
#include "consensus/chain.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"
#include "consensus/lottery.hpp"
#include "consensus/network.hpp"
#include "consensus/nonce_search.hpp"
#include "consensus/signing.hpp"
#include "consensus/tickets.hpp"
#include "consensus/transition.hpp"
#include "consensus/transition_payouts.hpp"
#include "fixture_blocks.hpp"
#include "json/record.hpp"
#include "support/chain_fixture.hpp"

const char* const ozra::fixture_tools::TOOL_NAME = "make_scale_chain";

namespace {

using namespace ozra;
using namespace ozra::consensus;
using fixture_tools::Key;

constexpr std::string_view USAGE =
    "usage: make_scale_chain OUTPUT.json --outputs N [--on FIXTURE.json [--branch NAME]] [--then N] [--threads N]";
constexpr std::uint64_t NO_TIME_BOUND = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t SIDECAR_LIMIT = 524'288;
constexpr std::uint64_t OUTPUT_BYTES = 40;
constexpr std::uint64_t FAN_OUT_VALUE = 100;
constexpr std::uint64_t TICKET_DURATION = 1'440;
constexpr std::uint64_t TICKET_FEE = 20'000;
constexpr std::uint64_t ORDINARY_PAYEES = 3;
constexpr std::uint64_t ORDINARY_VALUE = 10'000;

using fixture_tools::die;
using fixture_tools::need;

// Nobody's address: the fan-out outputs are never spent.
Hash32 fan_out_owner(std::uint64_t index) {
    return tagged_hash("OZRA-SCALE-OWNER", as_bytes(std::to_string(index)));
}

// Nobody's address either: the payees of the ordinary blocks' transfers.
Hash32 ordinary_payee(std::uint64_t height, std::uint64_t index) {
    return tagged_hash("OZRA-SCALE-PAYEE", as_bytes(std::to_string(height) + "/" + std::to_string(index)));
}

struct ScaleMiner {
    ScaleMiner(Chain genesis, unsigned workers) : chain(std::move(genesis)), threads(workers) {}

    Chain chain;
    Key bootstrap{BOOTSTRAP_TICKET_SEED};
    Key miner{testing::fixture_key_seed("miner")};
    unsigned threads;
    std::vector<HeartbeatBlock> blocks;
    std::uint64_t fan_outs = 0;  // outputs paid so far, naming the next owner
    std::uint64_t searched_solutions = 0;

    // The tickets of the child of `state`: the bootstrap ticket first, then
    // one of the longest duration whenever the miner's tickets would stop
    // drawing within the next dozen heights and it can pay one.
    std::vector<TicketTransaction> tickets_for(const ConsensusState& state, std::vector<OutPoint>& used) const {
        const std::uint64_t height = state.height + 1;
        std::vector<TicketTransaction> tickets;
        if (state.tracked_tickets.empty() && height == 1) {
            for (const auto& owned : fixture_tools::owned_outputs(state, bootstrap.address())) {
                tickets.push_back(fixture_tools::signed_ticket(
                    bootstrap, owned, 99'000'000, 10, 1'000'000, miner.public_key(),
                    tagged_hash("OZRA-BOOTSTRAP-TICKET-v1", miner.public_key())));
                used.push_back(owned.first);
                return tickets;
            }
            die("the genesis payout is missing");
        }
        std::uint64_t drawing_until = 0;
        for (const auto& [id, ticket] : state.tracked_tickets) {
            drawing_until = std::max(drawing_until, ticket.start_height + LOTTERY_START_DELAY + ticket.duration);
        }
        if (drawing_until > height + 12) return tickets;
        const std::uint64_t budget = need(
            minimum_ticket_budget(ledger_subsidy(state.minted, state.ledger_blocks), TICKET_DURATION), "budget");
        const auto funds = fixture_tools::owned_outputs(state, miner.address());
        if (funds.empty() || funds.front().second.value <= budget + TICKET_FEE) return tickets;
        tickets.push_back(fixture_tools::signed_ticket(miner, funds.front(), budget, TICKET_DURATION, TICKET_FEE,
                                                       miner.public_key(),
                                                       tagged_hash("OZRA-SCALE-SEED", as_bytes(std::to_string(height)))));
        used.push_back(funds.front().first);
        return tickets;
    }

    // The miner's largest output that `used` does not name.
    std::pair<OutPoint, Output> free_output(const ConsensusState& state, const std::vector<OutPoint>& used) const {
        for (const auto& f : fixture_tools::owned_outputs(state, miner.address())) {
            if (std::find(used.begin(), used.end(), f.first) == used.end()) return f;
        }
        die("the miner has no free output");
    }

    // One transaction from `input` paying `outputs`, change back to the miner.
    Transaction signed_payment(const std::pair<OutPoint, Output>& input, std::vector<Output> outputs) const {
        std::uint64_t paid = 0;
        for (const Output& o : outputs) paid += o.value;
        if (paid >= input.second.value) die("the miner's largest output is too small");
        Transaction tx;
        tx.version = 3;
        tx.inputs.push_back(Input{input.first, Condition{KeyRef{0, miner.public_key()}}, Witness{Witness::Key{}}});
        tx.outputs = std::move(outputs);
        tx.outputs.push_back(Output{miner.address(), input.second.value - paid});
        const std::uint64_t values[] = {input.second.value};
        SigningDigests digests = need(tx.signing_digests(values), "transaction digests");
        std::get<Witness::Key>(tx.inputs[0].witness.value).signature = miner.sign(need(digests.digest(0), "digest"));
        return tx;
    }

    // As many outputs of FAN_OUT_VALUE as `count` and the miner's largest
    // free output allow.
    Transaction fan_out(const ConsensusState& state, const std::vector<OutPoint>& used, std::uint64_t count) const {
        const auto input = free_output(state, used);
        count = std::min(count, (input.second.value - 1) / FAN_OUT_VALUE);
        if (count == 0) die("the miner's largest output is too small");
        std::vector<Output> outputs;
        for (std::uint64_t i = 0; i < count; ++i) outputs.push_back(Output{fan_out_owner(fan_outs + i), FAN_OUT_VALUE});
        return signed_payment(input, std::move(outputs));
    }

    // An ordinary block's transfer: a few payees.
    Transaction transfer(const ConsensusState& state, const std::vector<OutPoint>& used) const {
        std::vector<Output> outputs;
        for (std::uint64_t i = 0; i < ORDINARY_PAYEES; ++i) {
            outputs.push_back(Output{ordinary_payee(state.height + 1, i), ORDINARY_VALUE});
        }
        return signed_payment(free_output(state, used), std::move(outputs));
    }

    // Signed over `tx`, or with no transaction over none.
    Sidecar signed_sidecar(const Winner& w, std::optional<Transaction> tx) const {
        std::vector<Transaction> batch;
        if (tx) batch.push_back(std::move(*tx));
        Sidecar s = app::consensus_node::unsigned_candidate(w, std::move(batch));
        if (w.mining_public_key != miner.public_key()) die("a ticket of another key won");
        s.header.signature = miner.sign(s.header.signing_digest());
        return s;
    }

    // The child's Ledger block: the won draw's, filled to the size limit, or
    // for an ordinary block with one transfer.
    std::optional<Sidecar> sidecar_for(const ConsensusState& state, const std::vector<OutPoint>& used, bool ordinary) {
        const InclusionWinners winners = need(inclusion_winners(state, state.height + 1), "inclusion winners");
        if (winners.deadline_winner) {
            // Only the empty, unsigned fallback may serve it.
            return app::consensus_node::unsigned_candidate(*winners.deadline_winner, {});
        }
        if (winners.winners.empty()) return std::nullopt;
        const Winner& w = winners.winners.front();
        if (ordinary) return signed_sidecar(w, transfer(state, used));
        // One output first, to learn the size of everything else.
        const std::uint64_t base = signed_sidecar(w, fan_out(state, used, 1)).canonical_size();
        const std::uint64_t count = 1 + (SIDECAR_LIMIT - base) / OUTPUT_BYTES;
        Sidecar s = signed_sidecar(w, fan_out(state, used, count));
        if (s.canonical_size() > SIDECAR_LIMIT) die("the fan-out does not fit the sidecar");
        fan_outs += s.transactions.front().outputs.size() - 1;
        return s;
    }

    // A nonce (from the Stratum height an extranonce and nonce) whose header
    // meets the target and, when `must_win` and `child` draws a lottery at
    // this height, wins it: workers go on past every solution that loses the draw.
    HeartbeatHeader search(const HeartbeatHeader& header, const ConsensusState& child, bool with_sidecar,
                           bool must_win) {
        bool draws = false;
        if (must_win) {
            for (const auto& [id, ticket] : child.tracked_tickets) draws = draws || lottery_slot(ticket, header.height);
        }
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> solutions{0};
        std::mutex found_mutex;
        std::optional<HeartbeatHeader> found;
        const bool stratum = header.height >= chain_params().stratum_activation_height;
        {
            std::vector<std::jthread> workers;
            for (unsigned k = 0; k < threads; ++k) {
                workers.emplace_back([&, k] {
                    WorkerContext ctx{header, k, threads, std::make_shared<std::atomic<bool>>(false), &done, nullptr, 0};
                    while (!done.load()) {
                        std::optional<HeartbeatHeader> solved = mine_nonce_worker(ctx);
                        if (!solved) return;
                        solutions.fetch_add(1);
                        const Hash32 hash = solved->hash();
                        const Heartbeat entry{hash, with_sidecar ? hash : child.ledger_anchor, header.height};
                        if (!draws || !need(lottery_winners(child, entry), "lottery").empty()) {
                            const std::lock_guard lock(found_mutex);
                            if (!found) found = solved;
                            done.store(true);
                            return;
                        }
                        ctx.found->store(false);
                        ctx.start = (stratum ? solved->extranonce : solved->nonce) + threads;
                        ctx.header = header;
                    }
                });
            }
        }
        if (!found) die("the nonce space ran out");
        searched_solutions += solutions.load();
        return *found;
    }

    // The next fan-out block, or with `ordinary` the next ordinary one.
    void mine_next(bool ordinary) {
        const ConsensusState& state = chain.tip();
        const std::uint64_t height = state.height + 1;
        std::vector<OutPoint> used;
        std::vector<TicketTransaction> tickets = tickets_for(state, used);
        std::optional<Sidecar> sidecar = sidecar_for(state, used, ordinary);
        const bool with_sidecar = sidecar.has_value();
        HeartbeatBlock block = need(child_template(state, fixture_tools::timestamp_at(height), miner.public_key(), {},
                                                   std::move(tickets), std::move(sidecar)),
                                    "template");
        const ConsensusState child = need(transition(state, block), "transition").state;
        block.header = search(block.header, child, with_sidecar, !ordinary);
        blocks.push_back(block);
        if (!need(chain.submit(std::move(block), NO_TIME_BOUND), "submitting a mined block")) {
            die("the mined block did not become the tip");
        }
    }
};

void write_chain(const std::string& output, const ScaleMiner& m) {
    std::ostringstream out;
    out << "{\n  \"network\": \"testnet\",\n";
    out << "  \"miner_public_key\": \"" << hex(m.miner.public_key()) << "\",\n";
    out << "  \"genesis\": \"" << hex(testnet_params().genesis_hash) << "\",\n";
    out << "  \"main_tip\": \"" << hex(m.chain.tip_hash()) << "\",\n";
    out << "  \"main_length\": " << m.blocks.size() << ",\n";
    out << "  \"unspent_outputs\": " << m.chain.tip().utxos.size() << ",\n";
    out << "  \"blocks\": [\n";
    for (std::size_t i = 0; i < m.blocks.size(); ++i) {
        out << "    " << json::to_json(m.blocks[i]) << (i + 1 < m.blocks.size() ? ",\n" : "\n");
    }
    out << "  ]\n}\n";
    // Written beside and renamed, so that a cached chain is always whole.
    const std::string partial = output + ".partial";
    {
        std::ofstream file(partial);
        file << out.str();
        if (!file) die("cannot write " + partial);
    }
    if (std::rename(partial.c_str(), output.c_str()) != 0) die("cannot rename " + partial);
}

}  // namespace

int main(int argc, char** argv) {
    if (fixture_tools::asked_for_help(argc, argv, USAGE)) return 0;
    if (argc < 2 || argv[1][0] == '-') die(std::string(USAGE));
    const std::string output = argv[1];
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::optional<std::uint64_t> outputs;
    std::uint64_t then = 0;
    std::optional<std::string> on_fixture;
    std::optional<std::string> on_branch;
    for (int i = 2; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) die(std::string(USAGE));
        const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--on") {
            on_fixture = argv[i + 1];
            continue;
        }
        if (flag == "--branch") {
            on_branch = argv[i + 1];
            continue;
        }
        if (flag == "--threads") {
            threads = static_cast<unsigned>(std::max<std::uint64_t>(1, value));
        } else if (flag == "--outputs") {
            outputs = value;
        } else if (flag == "--then") {
            then = value;
        } else {
            die("unknown option " + std::string(flag));
        }
    }
    if (!outputs || (on_branch && !on_fixture)) die(std::string(USAGE));
    if (!select_network(Network::Testnet)) die("cannot select the testnet");
    ScaleMiner m(need(Chain::from_genesis(), "genesis"), threads);
    if (on_fixture) {
        try {
            const testing::ChainFixture fixture = testing::load_chain_fixture(*on_fixture);
            std::vector<const HeartbeatBlock*> first;
            if (on_branch) {
                first = testing::branch_chain(fixture, *on_branch);
            } else {
                for (std::size_t i = 0; i < fixture.main_length; ++i) first.push_back(&fixture.blocks[i]);
            }
            for (const HeartbeatBlock* block : first) {
                m.blocks.push_back(*block);
                need(m.chain.submit(*block, NO_TIME_BOUND), "submitting a fixture block");
            }
        } catch (const std::exception& e) {
            die(e.what());
        }
    }
    const auto started = std::chrono::steady_clock::now();
    const auto mine = [&](bool ordinary) {
        m.mine_next(ordinary);
        const ConsensusState& tip = m.chain.tip();
        print_error_line("height " + std::to_string(tip.height) + ": " + std::to_string(tip.utxos.size()) +
                         " unspent outputs, " + std::to_string(tip.ledger_blocks) + " Ledger blocks, " +
                         std::to_string(m.searched_solutions) + " solutions searched, " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()) +
                         " s");
    };
    while (m.chain.tip().utxos.size() < *outputs) mine(false);
    for (std::uint64_t i = 0; i < then; ++i) mine(true);
    write_chain(output, m);
    const auto took = std::chrono::steady_clock::now() - started;
    // Read by scripts/measure_scale.
    print_line("mined " + std::to_string(m.blocks.size()) + " blocks with " +
               std::to_string(m.chain.tip().utxos.size()) + " unspent outputs in " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + " s on " +
               std::to_string(threads) + " threads");
    return 0;
}

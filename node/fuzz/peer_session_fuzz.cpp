// A peer's session over a node that holds the committed test chain's first
// 22 blocks (heights 1 to 22): each input is a run of envelopes, as one
// connection sends them, applied through PeerSession::handle as the
// connection driver does. An envelope is either a line of the input's own
// bytes (decoded first) or built from the fixture chain by the input's
// choices: a Hello right or wrong in one field, inventories, locators, block
// ranges of the main and side branches and of the invalid branch, compact
// blocks (some with a short id changed), short-id requests, and relays of the
// chain's transactions, tickets and candidates. An error ends the run, as it
// ends the connection. A raw line of no bytes followed by 0xF1 stands for a
// flood of relayed transactions, past the session's cache bound.
//
// Each reply is checked against a model of the protocol: nothing before a
// valid Hello but the refusal "peer sent data before the hello"; a Hello is
// accepted exactly when its version, network and genesis are ours and its
// peer list fits, and answered with our tip when the tips differ; every
// GetBlocks that we send has a locator led by the sync target or our tip,
// then canonical hashes by falling height, ten in a row then ever sparser,
// genesis last; GetBlocks is answered with the canonical blocks after the
// first locator hash on our chain, or refused when none is; short ids are
// answered with exactly the transactions whose short id was asked; blocks of
// the valid branches on a known parent are taken, the invalid one refused;
// and (the accepting side) a compact block of the next block, followed by
// its transactions when the session asks for them, completes that block.
// The node's own checks of what arrives (blocks, transactions, tickets,
// candidates) run for real.
//
// Coverage: node/src/adapters/consensus_peer/session.hpp node/src/adapters/consensus_peer/session.cpp
// Coverage: node/src/adapters/consensus_peer/sync.cpp

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_p2p/line.hpp"
#include "adapters/consensus_peer/session.hpp"
#include "app/consensus_node/node.hpp"
#include "consensus/hashing.hpp"
#include "fixture_chain.hpp"
#include "fuzz_input.hpp"
#include "quarantine.hpp"

namespace {

using namespace ozra;
using namespace ozra::adapters;
using consensus_p2p::Envelope;
using ozra::fuzz::FuzzInput;

void expect(bool holds) {
    if (!holds) __builtin_trap();
}

constexpr std::size_t BASE_LENGTH = 22;

// The node's store: the prepared chain, nothing written anywhere.
struct MemoryStore {
    const consensus::Chain* base = nullptr;
    Outcome<std::optional<consensus::Chain>> load() const { return std::optional<consensus::Chain>(*base); }
    Outcome<consensus::Chain> new_chain() const { return *base; }
    Status save(const consensus::Chain&) const { return {}; }
};
using FuzzNode = app::consensus_node::BasicNode<MemoryStore>;

struct World {
    testing::ChainFixture fixture;
    std::optional<consensus::Chain> base;
    std::vector<Hash32> hashes;      // of fixture.blocks
    std::set<Hash32> invalid;        // the invalid branch
};

const World& world() {
    static const World w = [] {
        World out;
        out.fixture = fuzz::load_fixture_chain();
        out.base = fuzz::chain_of(out.fixture, BASE_LENGTH);
        for (const auto& block : out.fixture.blocks) out.hashes.push_back(block.header.hash());
        for (const auto& block : out.fixture.invalid_branch()) out.invalid.insert(block.header.hash());
        return out;
    }();
    return w;
}

Hash32 some_hash(FuzzInput& in) {
    const World& w = world();
    const std::uint8_t pick = in.byte();
    if (pick < 200) return w.hashes[pick % w.hashes.size()];
    if (pick < 220) return w.fixture.genesis;
    Hash32 h{};
    h.fill(in.byte());
    return h;
}

const consensus::HeartbeatBlock& some_block(FuzzInput& in) {
    const auto& blocks = world().fixture.blocks;
    return blocks[in.byte() % blocks.size()];
}

// --- The model's checks of what the session sends ----------------------------

void check_locator(const FuzzNode& node, const consensus_peer::PeerSession& session, const Envelope& reply) {
    const auto* request = reply.get_if<consensus_p2p::GetBlocks>();
    expect(request != nullptr);
    expect(request->limit == 8);
    const auto& locator = request->locator;
    expect(!locator.empty() && locator.size() <= 32);
    const auto hashes = node.canonical_hashes();
    const std::vector<Hash32>& canonical = *hashes;
    std::size_t first = 0;
    if (session.sync_target) {
        expect(locator[0] == *session.sync_target);
        first = 1;
    }
    expect(first < locator.size());
    expect(locator[first] == canonical.back());
    expect(locator.back() == canonical.front());
    std::vector<std::uint64_t> heights;
    for (std::size_t i = first; i < locator.size(); ++i) {
        const auto at = std::find(canonical.begin(), canonical.end(), locator[i]);
        expect(at != canonical.end());
        heights.push_back(static_cast<std::uint64_t>(at - canonical.begin()));
    }
    std::uint64_t gap = 1;
    for (std::size_t i = 1; i < heights.size(); ++i) {
        expect(heights[i] < heights[i - 1]);
        const std::uint64_t step = heights[i - 1] - heights[i];
        // Ten in a row from the tip; after that the gaps never shrink (the
        // step to genesis may be any length up to the next gap).
        if (i < 10) {
            expect(step == 1);
        } else if (i + 1 < heights.size()) {
            expect(step >= gap);
        }
        gap = std::max(gap, step);
    }
}

// Checks the replies that may follow blocks or transactions: at most one
// GetBlocks (a locator), and requests for short ids of pending blocks.
void check_follow_ups(const FuzzNode& node, const consensus_peer::PeerSession& session,
                      const consensus_peer::Replies& replies) {
    for (const Envelope& reply : replies) {
        if (reply.get_if<consensus_p2p::GetBlocks>()) {
            check_locator(node, session, reply);
        } else if (const auto* ask = reply.get_if<consensus_p2p::GetTransactions>()) {
            expect(!ask->short_ids.empty());
            expect(std::is_sorted(ask->short_ids.begin(), ask->short_ids.end()));
            expect(std::adjacent_find(ask->short_ids.begin(), ask->short_ids.end()) == ask->short_ids.end());
            const auto pending = session.pending_compact_blocks.find(ask->block_hash);
            expect(pending != session.pending_compact_blocks.end());
            for (std::uint64_t id : ask->short_ids) {
                const auto& own = pending->second.transaction_short_ids;
                expect(std::find(own.begin(), own.end(), id) != own.end());
            }
        } else {
            expect(false);
        }
    }
}

// --- One envelope, built and applied ----------------------------------------

struct Run {
    FuzzNode node;
    consensus_peer::PeerSession session;
    bool ended = false;
};

// What the model expects of a Hello.
std::optional<std::string> hello_refusal(const consensus_p2p::Hello& h) {
    const auto& params = consensus::chain_params();
    if (h.protocol_version != 3 || h.network_id != params.network_id || h.genesis_hash != params.genesis_hash)
        return "peer does not speak the pinned ozra-testnet protocol";
    if (h.known_peers.size() > 8) return "hello peer list exceeds limits";
    for (const auto& p : h.known_peers)
        if (p.size() > 128) return "hello peer list exceeds limits";
    return std::nullopt;
}

consensus_p2p::Hello make_hello(FuzzInput& in) {
    const auto& params = consensus::chain_params();
    consensus_p2p::Hello h;
    h.network_id = std::string(params.network_id);
    h.genesis_hash = params.genesis_hash;
    const std::uint8_t fault = in.byte();
    switch (fault % 8) {
        case 1: h.protocol_version = static_cast<std::uint16_t>(in.byte()); break;
        case 2: h.network_id = "ozra-mainnet-candidate"; break;
        case 3: h.genesis_hash[in.byte() % 32] ^= 0x80; break;
        case 4: h.known_peers.assign(9, "203.0.113.1:9444"); break;
        case 5: h.known_peers.assign(1, std::string(129, 'a')); break;
        case 6: h.known_peers.assign(8, std::string(128, 'a')); break;
        default: break;
    }
    h.height = in.byte() % 48;
    h.tip_hash = some_hash(in);
    if (in.byte() % 2) h.listen_addr = "198.51.100.2:9444";
    if (in.byte() % 2) h.node_nonce = in.u32();
    return h;
}

// The envelope of one step; none when the step is a line that does not decode,
// or a raw line of no bytes, which with 0xF1 after it stands for a flood of
// relayed transactions.
std::optional<Envelope> next_envelope(FuzzInput& in, bool& flood) {
    const World& w = world();
    const auto& blocks = w.fixture.blocks;
    switch (in.byte() % 10) {
        case 0: {
            const std::size_t length = in.u16() % 8192;
            if (length == 0) {
                // Rare on purpose: a flood costs as much as a hundred steps.
                flood = in.byte() == 0xF1;
                return std::nullopt;
            }
            auto decoded = consensus_p2p::decode_line(in.take(length));
            if (!decoded) return std::nullopt;
            return std::move(*decoded);
        }
        case 1: return Envelope{make_hello(in)};
        case 2: {
            consensus_p2p::Inventory v;
            const std::size_t n = in.byte() % 4;
            for (std::size_t i = 0; i < n; ++i) v.block_hashes.push_back(some_hash(in));
            return Envelope{std::move(v)};
        }
        case 3: {
            consensus_p2p::GetBlocks v;
            const std::size_t n = 1 + in.byte() % 4;
            for (std::size_t i = 0; i < n; ++i) v.locator.push_back(some_hash(in));
            v.limit = static_cast<std::uint16_t>(1 + in.byte() % 8);
            return Envelope{std::move(v)};
        }
        case 4: {
            const std::size_t start = in.byte() % blocks.size();
            const std::size_t count = std::min<std::size_t>(in.byte() % 9, blocks.size() - start);
            return Envelope{consensus_p2p::Blocks{{blocks.begin() + start, blocks.begin() + start + count}}};
        }
        case 5: {
            auto compact = consensus_p2p::CompactBlock::from_block(some_block(in));
            const std::uint8_t change = in.byte();
            if (change % 4 == 1 && !compact.transaction_short_ids.empty()) compact.transaction_short_ids[0] ^= in.u32();
            if (change % 4 == 2 && !compact.transaction_short_ids.empty())
                compact.transaction_short_ids.push_back(compact.transaction_short_ids[0]);
            return Envelope{std::move(compact)};
        }
        case 6: {
            const auto& block = some_block(in);
            consensus_p2p::GetTransactions v{block.header.hash(), {}};
            if (block.sidecar) {
                for (const auto& tx : block.sidecar->transactions)
                    if (in.byte() % 4) v.short_ids.push_back(consensus_p2p::short_id(v.block_hash, consensus::transaction_id(tx)));
            }
            if (in.byte() % 4 == 0) v.short_ids.push_back(in.u32());
            return Envelope{std::move(v)};
        }
        case 7: {
            const auto& block = some_block(in);
            return Envelope{consensus_p2p::Transactions{block.sidecar ? block.sidecar->transactions
                                                                      : std::vector<consensus::Transaction>{}}};
        }
        case 8: return Envelope{consensus_p2p::Tickets{some_block(in).tickets}};
        default: {
            const auto& block = some_block(in);
            consensus_p2p::Candidates v;
            if (block.sidecar) v.candidates.push_back(*block.sidecar);
            return Envelope{std::move(v)};
        }
    }
}

// Relayed transactions past the cache's bounds (2 MiB): the oldest go, the
// newest stay, and what is counted is what is held.
void check_cache_bounds(FuzzInput& in) {
    consensus_peer::PeerSession session;
    const auto& blocks = world().fixture.blocks;
    const consensus::Transaction& model = blocks[9].sidecar->transactions.at(0);
    std::vector<Hash32> ids;
    std::size_t after_first_eviction = 1 + in.byte() % 8;
    for (std::size_t i = 0; i < 400 && after_first_eviction > 0; ++i) {
        consensus::Transaction tx = model;
        tx.outputs.resize(1500 + i, model.outputs.at(0));
        ids.push_back(consensus::transaction_id(tx));
        session.cache_transaction(std::move(tx));
        session.cache_transaction(session.cached_transactions.at(ids.back()));  // a repeat changes nothing
        if (session.cached_transactions.size() < ids.size()) --after_first_eviction;
    }
    std::uint64_t held = 0;
    for (const auto& [id, tx] : session.cached_transactions) held += tx.canonical(true).size();
    expect(held == session.cached_bytes && held <= consensus_peer::MAX_CACHED_BYTES);
    expect(session.cached_transactions.contains(ids.back()));
    expect(!session.cached_transactions.contains(ids.front()));
    // What is held is the newest run of what was cached.
    bool gone = false;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        const bool kept = session.cached_transactions.contains(*it);
        expect(!(kept && gone));
        gone = gone || !kept;
    }
}

// Whether every block of a batch is of a valid branch and has its parent
// known when it arrives.
bool batch_is_valid(const FuzzNode& node, const std::vector<consensus::HeartbeatBlock>& blocks) {
    const World& w = world();
    std::set<Hash32> seen;
    for (const auto& block : blocks) {
        const Hash32 hash = block.header.hash();
        if (w.invalid.contains(hash)) return false;
        const auto at = std::find(w.hashes.begin(), w.hashes.end(), hash);
        if (at == w.hashes.end() || !(w.fixture.blocks[static_cast<std::size_t>(at - w.hashes.begin())] == block))
            return false;
        const Hash32 parent = block.header.parent.value_or(Hash32{});
        if (!seen.contains(parent) && !node.chain().block(parent)) return false;
        seen.insert(hash);
    }
    return true;
}

void apply(Run& run, Envelope envelope, FuzzInput& in) {
    const World& w = world();
    FuzzNode& node = run.node;
    auto& session = run.session;
    const bool greeted = session.peer_hello.has_value();
    const Hash32 tip_before = node.status().tip_hash;
    const auto hello_before = session.peer_hello;
    const Envelope sent = envelope;
    const bool none_pending = session.pending_compact_blocks.empty();
    auto replies = session.handle(node, std::move(envelope), testing::NO_CLOCK);

    if (const auto* hello = sent.get_if<consensus_p2p::Hello>()) {
        const auto refusal = hello_refusal(*hello);
        if (refusal) {
            expect(!replies && replies.error().chain() == *refusal);
            expect(session.peer_hello == hello_before);
        } else {
            expect(replies.has_value());
            expect(session.peer_hello == *hello);
            if (hello->tip_hash == tip_before) {
                expect(replies->empty());
            } else {
                expect(replies->size() == 1);
                const auto* inventory = (*replies)[0].get_if<consensus_p2p::Inventory>();
                expect(inventory && inventory->block_hashes == std::vector<Hash32>{tip_before});
            }
        }
    } else if (!greeted) {
        expect(!replies && replies.error().chain() == "peer sent data before the hello");
        expect(node.status().tip_hash == tip_before);
    } else if (const auto* inventory = sent.get_if<consensus_p2p::Inventory>()) {
        expect(replies.has_value());
        bool unknown = false;
        for (const Hash32& h : inventory->block_hashes) unknown = unknown || !node.chain().knows(h);
        expect(replies->size() == (unknown ? 1u : 0u));
        if (unknown) check_locator(node, session, (*replies)[0]);
    } else if (const auto* request = sent.get_if<consensus_p2p::GetBlocks>()) {
        const auto hashes = node.canonical_hashes();
        const std::vector<Hash32>& canonical = *hashes;
        std::optional<std::size_t> common;
        for (const Hash32& h : request->locator) {
            const auto at = std::find(canonical.begin(), canonical.end(), h);
            if (at != canonical.end()) {
                common = static_cast<std::size_t>(at - canonical.begin());
                break;
            }
        }
        if (!common) {
            expect(!replies && replies.error().chain() == "peer locator has no common canonical ancestor");
        } else {
            expect(replies && replies->size() == 1);
            const auto* answer = (*replies)[0].get_if<consensus_p2p::Blocks>();
            expect(answer != nullptr);
            const std::size_t count = std::min<std::size_t>({request->limit, canonical.size() - 1 - *common, 8});
            expect(answer->blocks.size() == count);
            for (std::size_t i = 0; i < count; ++i) expect(answer->blocks[i].header.hash() == canonical[*common + 1 + i]);
            // The same blocks as the connection's own line writer gives.
            const auto line = consensus_peer::block_batch_line(answer->blocks);
            expect(line && *line == *consensus_p2p::encode_line((*replies)[0]));
        }
    } else if (const auto* received = sent.get_if<consensus_p2p::Blocks>()) {
        const bool valid = batch_is_valid(node, received->blocks);
        if (valid) expect(replies.has_value());
        if (!replies) {
            expect(replies.error().chain().starts_with("importing block range: validating block: "));
        } else {
            check_follow_ups(node, session, *replies);
            if (valid) {
                for (const auto& block : received->blocks) expect(node.chain().block(block.header.hash()) != nullptr);
            }
        }
    } else if (const auto* compact = sent.get_if<consensus_p2p::CompactBlock>()) {
        const Hash32 hash = compact->header.hash();
        if (!replies) {
            const std::string error = replies.error().chain();
            expect(error == "peer exceeds pending compact block limit" ||
                   error.starts_with("checking compact block header: ") ||
                   error.starts_with("validating reconstructed compact block: "));
        } else {
            check_follow_ups(node, session, *replies);
            // The accepting side: the next block of a valid branch, with the
            // transactions the session asks for, is completed.
            const consensus::HeartbeatBlock* original = nullptr;
            for (const auto& block : w.fixture.blocks)
                if (block.header.hash() == hash) original = &block;
            const bool next = original && none_pending && !w.invalid.contains(hash) && compact->header.parent &&
                              node.chain().live_state(*compact->header.parent) &&
                              *compact == consensus_p2p::CompactBlock::from_block(*original);
            if (next && !replies->empty() && (*replies)[0].get_if<consensus_p2p::GetTransactions>() &&
                in.byte() % 4 != 0) {
                auto more = session.handle(
                    node, Envelope{consensus_p2p::Transactions{original->sidecar->transactions}}, testing::NO_CLOCK);
                expect(more.has_value());
                check_follow_ups(node, session, *more);
                expect(node.chain().block(hash) != nullptr);
            } else if (next && replies->empty()) {
                expect(node.chain().block(hash) != nullptr);
            }
        }
    } else if (const auto* ask = sent.get_if<consensus_p2p::GetTransactions>()) {
        expect(replies.has_value());
        const std::set<std::uint64_t> asked(ask->short_ids.begin(), ask->short_ids.end());
        std::set<Hash32> given;
        for (const Envelope& reply : *replies) {
            const auto* batch = reply.get_if<consensus_p2p::Transactions>();
            expect(batch != nullptr && !batch->transactions.empty() && batch->transactions.size() <= 1024);
            for (const auto& tx : batch->transactions) {
                const Hash32 id = consensus::transaction_id(tx);
                expect(asked.contains(consensus_p2p::short_id(ask->block_hash, id)));
                expect(given.insert(id).second);
            }
        }
        // Every transaction of the named block that was asked for is given.
        if (const auto block = node.chain().block(ask->block_hash); block && block->sidecar) {
            for (const auto& tx : block->sidecar->transactions) {
                const Hash32 id = consensus::transaction_id(tx);
                if (asked.contains(consensus_p2p::short_id(ask->block_hash, id))) expect(given.contains(id));
            }
        }
    } else {
        // Relays of transactions, tickets and candidates: only pending compact
        // blocks can make them fail or answer.
        if (none_pending && replies) expect(replies->empty());
        if (!replies) expect(replies.error().chain().starts_with("validating reconstructed compact block: "));
        if (replies) check_follow_ups(node, session, *replies);
    }
    if (!replies) run.ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const World& w = world();
    auto opened = FuzzNode::open(MemoryStore{&*w.base});
    expect(opened.has_value());
    Run run{std::move(*opened), {}};
    FuzzInput in(data, size);
    for (int step = 0; step < 24 && !in.empty() && !run.ended; ++step) {
        bool flood = false;
        auto envelope = next_envelope(in, flood);
        if (flood) check_cache_bounds(in);
        if (!envelope) continue;
        apply(run, std::move(*envelope), in);
    }
    return 0;
}

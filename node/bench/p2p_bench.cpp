// The P2P wire beside baselines measured in the same run: decoding and
// encoding a blocks line of almost 8 MiB against the JSON module reading and
// writing the same block texts alone; the peak heap of one line against its
// length, for hostile lines of tiny values (the buffered document tree is the
// baseline); the compact form of a block of 1,000 transactions against
// hashing their ids alone; and completing a compact block of 1,000 short ids
// from a mempool of 10,000 against hashing the mempool's ids alone.
//
// The answer to a syncing peer's GetBlocks (8 blocks of the 1,200-block
// chain) encoded from the texts its cut to the wire limit measured, against
// the cut followed by encoding its envelope again.
//
// Peak heap is counted by a replacement of the global operator new that
// only does work while a measurement is running.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/chain_fixture.hpp"
#include "adapters/consensus_p2p/line.hpp"
#include "adapters/consensus_peer/session.hpp"
#include "consensus/json_forms.hpp"
#include "json/json.hpp"

namespace {

// Times the line codec, compact blocks and sync answers with Google Benchmark and reports heap use
// as a counter beside the timings. The replaced allocation functions feed two shared totals, which
// `peak_heap` resets and switches on around one extra call after the timed loop, so timed code
// pays just for testing a flag. The large blocks and their line are built once, in function-local
// statics, and passed on from blocks to line to texts, so a benchmark and its baseline see the
// same data. `MempoolNode` plays the node for a `PeerSession` and counts what gets submitted,
// which shows that completion took place.
std::atomic<bool> g_tracking{false};
// Net usable bytes since the last reset. It can fall below zero, because freeing a block that was
// allocated before the measurement is subtracted too.
std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};

}  // namespace

// A request for zero bytes becomes one byte, since `operator new` must return a non-null pointer
// while `malloc(0)` may return null.
void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    if (g_tracking.load(std::memory_order_relaxed)) {
        // Counts the usable size rather than the requested one, because `operator delete` can read
        // that same number back from the pointer alone. `fetch_add` returns the old total, so the
        // size is added again: 100 before and 24 usable bytes give 124.
        const auto now = g_current.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                         static_cast<std::int64_t>(malloc_usable_size(p));
        auto peak = g_peak.load();
        // A failed exchange reloads `peak` with the value another thread stored, so the loop ends
        // once this total is recorded or a higher one is already there.
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p && g_tracking.load(std::memory_order_relaxed)) {
        // The size has to be read before `free`, after which the pointer may no longer be queried.
        g_current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    }
    std::free(p);
}
// The size argument is ignored: the count relies on the allocator's own figure, so both forms
// subtract the same amount.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The nothrow forms (std::stable_sort's buffer uses them) come here too, so
// that a sanitizer's own operator new never hands out what the delete above
// frees with free().
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The function is `noexcept`, so an escaping `bad_alloc` would end the process; it becomes the
    // null result that nothrow callers test for.
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using namespace ozra;
using namespace ozra::adapters;
using consensus_p2p::Envelope;

// Peak heap above the start while `work` runs.
template <class F>
std::int64_t peak_heap(F&& work) {
    g_current = 0;
    g_peak = 0;
    g_tracking = true;
    work();
    g_tracking = false;
    return g_peak.load();
}

// `n` goes into both the spent output index and the output value, so different numbers give
// different transactions and therefore different ids to hash.
consensus::Transaction numbered_transaction(std::uint32_t n) {
    consensus::Transaction tx;
    tx.inputs.push_back(consensus::Input{consensus::OutPoint{Hash32{}, n},
                                         consensus::Condition{consensus::KeyRef{0, Hash32{}}},
                                         consensus::Witness{consensus::Witness::Key{Bytes(64, 7)}}});
    tx.outputs.push_back(consensus::Output{Hash32{}, 1'000 + n});
    return tx;
}

// A fixture block whose sidecar holds `count` distinct transactions.
consensus::HeartbeatBlock block_with(std::size_t count, std::uint32_t salt) {
    const auto& fixture = testing::chain_fixture();
    consensus::HeartbeatBlock block;
    // There is no break, so the last main-chain block with a sidecar is the one kept.
    for (const auto& b : fixture.main())
        if (b.sidecar) block = b;
    if (!block.sidecar) throw std::runtime_error("no sidecar in the fixture");
    block.sidecar->transactions.clear();
    // Each salt owns a range of a million numbers: salt 3 and index 5 give 3,000,005. Blocks with
    // different salts share no transaction as long as `count` stays within a million, and the sum
    // fits 32 bits for salts up to 4,293.
    for (std::size_t i = 0; i < count; ++i)
        block.sidecar->transactions.push_back(numbered_transaction(salt * 1'000'000 + static_cast<std::uint32_t>(i)));
    return block;
}

// Eight blocks of about 1 MiB of JSON each, cut to fit one line.
const Envelope& big_blocks() {
    // Built on the first call and shared afterwards, so the costly construction happens once per
    // process. A failed batch throws here with its error text instead of giving the benchmarks an
    // empty envelope.
    static const Envelope envelope = [] {
        std::vector<consensus::HeartbeatBlock> blocks;
        for (std::uint32_t k = 0; k < 8; ++k) blocks.push_back(block_with(3'400, k));
        auto batch = consensus_peer::block_batch(std::move(blocks));
        if (!batch) throw std::runtime_error(batch.error().chain());
        return *batch;
    }();
    return envelope;
}
const std::string& big_line() {
    static const std::string line = *consensus_p2p::encode_line(big_blocks());
    return line;
}
// Renders the blocks left after the cut, not the eight that went in, so the baselines handle
// exactly the blocks that the line carries.
std::vector<std::string> block_texts() {
    std::vector<std::string> texts;
    for (const auto& block : big_blocks().get_if<consensus_p2p::Blocks>()->blocks) texts.push_back(json::to_json(block));
    return texts;
}

void BM_DecodeBlocksLine(benchmark::State& state) {
    // Fetched before the loop, which keeps building the blocks and encoding the line out of the
    // timing.
    const std::string& line = big_line();
    for (auto _ : state) benchmark::DoNotOptimize(consensus_p2p::decode_line(line));
    state.counters["line_bytes"] = static_cast<double>(line.size());
    state.counters["blocks"] = static_cast<double>(big_blocks().get_if<consensus_p2p::Blocks>()->blocks.size());
    // One more decode after the timed loop, with tracking on. A value of 2 would mean that
    // decoding needed at its peak two heap bytes for each byte of the line.
    state.counters["peak_heap_per_line_byte"] =
        static_cast<double>(peak_heap([&] { benchmark::DoNotOptimize(consensus_p2p::decode_line(line)); })) /
        static_cast<double>(line.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeBlocksLine)->Unit(benchmark::kMillisecond);

void BM_DecodeBlocksLine_BaselineJsonModuleBlockTexts(benchmark::State& state) {
    const auto texts = block_texts();
    std::size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    for (auto _ : state) {
        for (const auto& t : texts) benchmark::DoNotOptimize(json::parse<consensus::HeartbeatBlock>(t));
    }
    // Each parsed block is destroyed before the next text is parsed, so the peak is that of a
    // single block while the divisor is the length of all texts together. With equal blocks the
    // figure shrinks as their number grows, which matters when it is compared with the whole-line
    // decode.
    state.counters["peak_heap_per_text_byte"] = static_cast<double>(peak_heap([&] {
                                                   for (const auto& t : texts)
                                                       benchmark::DoNotOptimize(
                                                           json::parse<consensus::HeartbeatBlock>(t));
                                               })) /
                                               static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeBlocksLine_BaselineJsonModuleBlockTexts)->Unit(benchmark::kMillisecond);

void BM_EncodeBlocksLine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(consensus_p2p::encode_line(big_blocks()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_line().size()));
}
BENCHMARK(BM_EncodeBlocksLine)->Unit(benchmark::kMillisecond);

void BM_EncodeBlocksLine_BaselineJsonModuleBlockTexts(benchmark::State& state) {
    const auto& blocks = big_blocks().get_if<consensus_p2p::Blocks>()->blocks;
    for (auto _ : state) {
        // A fresh string for each pass, so its growth from empty is part of the measured cost.
        std::string out;
        for (const auto& block : blocks) json::append(out, block);
        benchmark::DoNotOptimize(out);
    }
    // Uses the length of the whole line, as the benchmark above does, so the ratio of the two
    // rates is exactly the ratio of their times.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_line().size()));
}
BENCHMARK(BM_EncodeBlocksLine_BaselineJsonModuleBlockTexts)->Unit(benchmark::kMillisecond);

// Hostile lines of 8 MiB made of the smallest values: arg 0 a payload of
// zeros before its type, 1 a short-id list of zeros, 2 a hello with millions
// of empty peer names.
std::string hostile_line(int which) {
    // The 200 spare bytes hold the closing text and the newline. The loop passes the target by two
    // bytes at most and the longest ending adds 22, so the line stays under the limit and is not
    // turned away for its length.
    const std::size_t target = consensus_p2p::P2P_LINE_LIMIT - 200;
    std::string line;
    std::string element;
    if (which == 0) {
        // With the payload first, a reader going from left to right meets all the zeros before it
        // learns which message type they belong to.
        line = R"({"payload":[)";
        element = "0";
    } else if (which == 1) {
        line = R"({"type":"get_transactions","payload":{"block_hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"short_ids":[)";
        element = "0";
    } else {
        line = R"({"type":"hello","payload":{"known_peers":[)";
        element = R"("")";
    }
    bool first = true;
    while (line.size() < target) {
        // The comma goes before each element except the first, as JSON allows none after the last.
        if (!first) line += ',';
        line += element;
        first = false;
    }
    // Case 0 closes the list, then names the type and closes the one open object; the other cases
    // close the list, the payload and the envelope.
    line += which == 0 ? R"(],"type":"inventory"})" : "]}}";
    return line + "\n";
}

void BM_HostileLinePeakHeap(benchmark::State& state) {
    const std::string line = hostile_line(static_cast<int>(state.range(0)));
    // The result is not inspected, so the figures stand whether the decoder accepts the line or
    // refuses it.
    for (auto _ : state) benchmark::DoNotOptimize(consensus_p2p::decode_line(line));
    state.counters["line_bytes"] = static_cast<double>(line.size());
    state.counters["peak_heap_per_line_byte"] =
        static_cast<double>(peak_heap([&] { benchmark::DoNotOptimize(consensus_p2p::decode_line(line)); })) /
        static_cast<double>(line.size());
}
BENCHMARK(BM_HostileLinePeakHeap)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_HostileLinePeakHeap_BaselineBufferedTree(benchmark::State& state) {
    // The same argument builds the same line as in the benchmark above, so results pair up by
    // argument number.
    const std::string line = hostile_line(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(json::parse_value(line));
    state.counters["peak_heap_per_line_byte"] =
        static_cast<double>(peak_heap([&] { benchmark::DoNotOptimize(json::parse_value(line)); })) /
        static_cast<double>(line.size());
}
BENCHMARK(BM_HostileLinePeakHeap_BaselineBufferedTree)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CompactFromBlock1000(benchmark::State& state) {
    const auto block = block_with(1'000, 77);
    for (auto _ : state) benchmark::DoNotOptimize(consensus_p2p::CompactBlock::from_block(block));
}
BENCHMARK(BM_CompactFromBlock1000)->Unit(benchmark::kMicrosecond);

void BM_CompactFromBlock1000_BaselineTransactionIds(benchmark::State& state) {
    // The same count and salt as above, so exactly the same thousand transactions are hashed.
    const auto block = block_with(1'000, 77);
    for (auto _ : state) {
        for (const auto& tx : block.sidecar->transactions) benchmark::DoNotOptimize(consensus::transaction_id(tx));
    }
}
BENCHMARK(BM_CompactFromBlock1000_BaselineTransactionIds)->Unit(benchmark::kMicrosecond);

// A node with the genesis chain and a mempool of 10,000 transactions; a
// compact block of fixture block 1's header (a valid child of the genesis
// block) naming 1,000 of them.
struct MempoolNode {
    consensus::Chain chain_ = *consensus::Chain::from_genesis();
    std::vector<consensus::Transaction> pending;
    std::map<Hash32, consensus::Transaction> pool;
    std::map<Hash32, consensus::TicketTransaction> tickets;
    // The initializer reads `chain_`, so this member must stay declared after it: members are
    // initialized in declaration order.
    std::shared_ptr<const std::vector<Hash32>> hashes =
        std::make_shared<const std::vector<Hash32>>(std::vector<Hash32>{chain_.tip_hash()});
    std::size_t submitted = 0;

    struct Status {
        Hash32 tip_hash;
    };
    const consensus::Chain& chain() const { return chain_; }
    Status status() const { return {chain_.tip_hash()}; }
    std::shared_ptr<const std::vector<Hash32>> canonical_hashes() const { return hashes; }
    // Returns a copy, so a call made inside the timed loop also pays for copying the whole list.
    std::vector<consensus::Transaction> pending_transactions() const { return pending; }
    const std::map<Hash32, consensus::Transaction>& transaction_pool() const { return pool; }
    const std::map<Hash32, consensus::TicketTransaction>& ticket_pool() const { return tickets; }
    Outcome<std::uint64_t> submit_transaction(consensus::Transaction) { return 0; }
    Outcome<std::uint64_t> submit_ticket(consensus::TicketTransaction) { return 0; }
    Outcome<bool> submit_candidate(consensus::Sidecar) { return false; }
    // Accepts any block without checking it and adds up its transactions; the total runs on across
    // iterations.
    Outcome<bool> submit_block(consensus::HeartbeatBlock block, std::uint64_t) {
        submitted += block.sidecar ? block.sidecar->transactions.size() : 0;
        return true;
    }
};
// Stops the build here, with a clear cause, when the node interface that a session needs changes.
static_assert(consensus_peer::SessionNode<MempoolNode>);

void BM_CompleteCompactFromMempool10000(benchmark::State& state) {
    const auto& fixture = testing::chain_fixture();
    MempoolNode node;
    for (std::uint32_t n = 0; n < 10'000; ++n) node.pending.push_back(numbered_transaction(n));
    consensus_p2p::CompactBlock compact;
    compact.header = fixture.main()[0].header;
    compact.sidecar_header = consensus::CandidateHeader{};
    // Short ids are derived from this hash, so the header has to be in place before it is taken.
    const Hash32 hash = compact.header.hash();
    // Every tenth pending transaction is named, 0, 10, 20 up to 9,990, which makes 1,000 ids
    // spread over the whole pool.
    for (std::uint32_t n = 0; n < 10'000; n += 10) {
        compact.transaction_short_ids.push_back(
            consensus_p2p::short_id(hash, consensus::transaction_id(node.pending[n])));
    }
    for (auto _ : state) {
        // A new session with its own copy of the compact block, so each pass starts from the same
        // pending entry. The copy is inside the timing.
        consensus_peer::PeerSession session;
        session.pending_compact_blocks.emplace(hash, compact);
        auto replies = session.try_complete_compact(node, hash, 0);
        // An empty reply list is the expected outcome; an error, or a reply to send to the peer,
        // marks the run as failed.
        if (!replies || !replies->empty()) state.SkipWithError("completion did not submit");
    }
    // Guards against a completion that submits too little: 50 iterations must have delivered
    // 50,000 transactions in total.
    if (node.submitted != state.iterations() * 1'000) state.SkipWithError("wrong transaction count");
}
BENCHMARK(BM_CompleteCompactFromMempool10000)->Unit(benchmark::kMillisecond);

void BM_CompleteCompactFromMempool10000_BaselineTransactionIds(benchmark::State& state) {
    std::vector<consensus::Transaction> pending;
    for (std::uint32_t n = 0; n < 10'000; ++n) pending.push_back(numbered_transaction(n));
    for (auto _ : state) {
        for (const auto& tx : pending) benchmark::DoNotOptimize(consensus::transaction_id(tx));
    }
}
BENCHMARK(BM_CompleteCompactFromMempool10000_BaselineTransactionIds)->Unit(benchmark::kMillisecond);

// Loads the chain file once and copies out the blocks at positions 600 to 607, so the main chain
// must hold at least 608 blocks.
const std::vector<consensus::HeartbeatBlock>& sync_answer_blocks() {
    static const std::vector<consensus::HeartbeatBlock> blocks = [] {
        static const testing::ChainFixture fixture =
            testing::load_chain_fixture(std::string(OZRA_BENCH_DATA) + "/testnet_chain_1200.json");
        const auto main = fixture.main();
        return std::vector<consensus::HeartbeatBlock>(main.begin() + 600, main.begin() + 608);
    }();
    return blocks;
}

void BM_EncodeSyncAnswerOnce(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto line = consensus_peer::block_batch_line(sync_answer_blocks());
        // The size is kept outside the loop because the line itself is gone when the counter is
        // set.
        bytes = line->size();
        benchmark::DoNotOptimize(line);
    }
    state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSyncAnswerOnce)->Unit(benchmark::kMicrosecond);

void BM_EncodeSyncAnswerOnce_BaselineCutThenEnvelope(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto batch = consensus_peer::block_batch(sync_answer_blocks());
        auto line = consensus_p2p::encode_line(*batch);
        bytes = line->size();
        benchmark::DoNotOptimize(line);
    }
    // Reported by both variants, so a difference in the length of the produced line would show up
    // beside the times.
    state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSyncAnswerOnce_BaselineCutThenEnvelope)->Unit(benchmark::kMicrosecond);

}  // namespace

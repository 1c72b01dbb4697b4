// Hostile sessions, the locator, the transaction cache and the batches.

#include <gtest/gtest.h>

#include <functional>

#include "consensus/hashing.hpp"
#include "consensus_peer/peer_harness.hpp"

namespace ozra::adapters::consensus_peer::test {
namespace {

Hash32 hash_of(std::uint8_t b) {
    Hash32 h{};
    h.fill(b);
    return h;
}

// A success becomes "ok", so a session that accepts what it should refuse shows up as a plain text
// mismatch, while a refusal keeps its whole error chain.
std::string error_of(const Outcome<std::vector<std::string>>& replies) {
    return replies ? std::string("ok") : replies.error().chain();
}

TEST(HostileSessions, EachGetsItsMessageAndChangesNothingElse) {
    const auto& f = fixture();
    // The fixture's list leaves genesis out, so index i holds height i + 1 and f.main()[24] is
    // block 25. The first side block builds on that block, which is why the batch case can send
    // the two one after the other.
    const Hash32 main25 = f.main()[24].header.hash();
    const Hash32 side26 = f.side()[0].header.hash();
    Hello foreign;
    // The genesis hash stays the right one, so the network name alone has to be enough for a
    // refusal.
    foreign.network_id = "ozra-mainnet-candidate";
    foreign.genesis_hash = f.genesis;

    struct Case {
        const char* name;
        bool greet_first;
        // May be null; it runs after the greeting and puts the session into the state the case
        // needs.
        std::function<void(PeerSession&)> prepare;
        Envelope envelope;
        std::string error;
        Hash32 tip_after;  // the node's tip after the refusal
    };
    const std::vector<Case> cases = {
        {"data before the hello", false, nullptr, Envelope{consensus_p2p::Blocks{{f.main()[24]}}},
         "peer sent data before the hello", f.main()[23].header.hash()},
        {"the wrong network", false, nullptr, Envelope{foreign},
         "peer does not speak the pinned ozra-testnet protocol", f.main()[23].header.hash()},
        {"a locator without a common ancestor", true, nullptr,
         Envelope{consensus_p2p::GetBlocks{{hash_of(7), hash_of(8)}, 8}},
         "peer locator has no common canonical ancestor", f.main()[23].header.hash()},
        {"a 33rd pending compact block", true,
         [](PeerSession& s) {
             // The keys hash_of(0) to hash_of(31) differ, so the map holds exactly 32 entries and
             // the compact block sent next would be the 33rd.
             for (std::uint8_t k = 0; k < 32; ++k) s.pending_compact_blocks.emplace(hash_of(k), CompactBlock{});
         },
         Envelope{CompactBlock::from_block(f.main()[24])}, "peer exceeds pending compact block limit",
         f.main()[23].header.hash()},
        {"a third block refused inside a batch", true, nullptr,
         Envelope{consensus_p2p::Blocks{{f.main()[24], f.side()[0], f.invalid_branch()[0]}}},
         "importing block range: validating block: invalid post-state root", side26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A node of its own for each case, with heights 1 to 24 imported, so nothing accepted in
        // one case can change the answer in the next.
        PeerNode peer(f.main().first(24));
        if (c.greet_first) ASSERT_TRUE(peer.receive(line_of(Envelope{peer.hello()})));
        if (c.prepare) c.prepare(peer.session);
        // Taken after the greeting and the preparation, so the comparisons below measure what the
        // refused line alone changed.
        const auto pending_before = peer.session.pending_compact_blocks.size();
        const auto hello_before = peer.session.peer_hello;
        // Encoded by hand: the wrong network's hello would not pass encode_line.
        std::string line = std::string(R"({"type":")") + std::string(c.envelope.tag()) + R"(","payload":)";
        consensus_p2p::append_payload_json(line, c.envelope);
        line += "}\n";
        EXPECT_EQ(error_of(peer.receive(line)), c.error);
        EXPECT_EQ(peer.node->status().tip_hash, c.tip_after);
        EXPECT_EQ(peer.session.pending_compact_blocks.size(), pending_before);
        EXPECT_EQ(peer.session.peer_hello, hello_before);
        EXPECT_TRUE(peer.node->transaction_pool().empty());
    }
    // The batch left its first two blocks accepted and never reached the rest.
    PeerNode peer(f.main().first(24));
    // The same batch with a fourth block behind the invalid one, to show that the import stops at
    // the refusal and keeps what came before it.
    ASSERT_TRUE(peer.receive(line_of(Envelope{peer.hello()})));
    ASSERT_FALSE(peer.receive(line_of(Envelope{consensus_p2p::Blocks{{f.main()[24], f.side()[0],
                                                                      f.invalid_branch()[0], f.invalid_branch()[1]}}})));
    EXPECT_TRUE(peer.node->chain().block(main25));
    EXPECT_TRUE(peer.node->chain().block(side26));
    EXPECT_FALSE(peer.node->chain().knows(f.invalid_branch()[1].header.hash()));
}

TEST(Locator, ShapesByChainLength) {
    // Builds stand-alone hashes that carry their height in the first eight bytes, lowest byte
    // first, so no blocks are needed. Height 258 gives the bytes 2, 1, 0 and so on.
    auto chain_of = [](std::size_t n) {
        std::vector<Hash32> hashes(n);
        for (std::size_t h = 0; h < n; ++h) {
            hashes[h] = Hash32{};
            for (int i = 0; i < 8; ++i) hashes[h][static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
        }
        return hashes;
    };
    auto heights = [](const std::vector<Hash32>& locator) {
        std::vector<std::uint64_t> out;
        for (const auto& hash : locator) {
            std::uint64_t h = 0;
            // Reads the bytes back from the highest to the lowest, the reverse of chain_of: 2, 1,
            // 0 and so on becomes 1 * 256 + 2 = 258.
            for (int i = 7; i >= 0; --i) h = h << 8 | hash[static_cast<std::size_t>(i)];
            out.push_back(h);
        }
        return out;
    };
    const Hash32 target = hash_of(0xee);
    EXPECT_EQ(build_locator(chain_of(1), std::nullopt), std::vector<Hash32>{chain_of(1)[0]});
    // A target goes in front of the tip, and genesis still closes the list.
    EXPECT_EQ(build_locator(chain_of(1), target), (std::vector<Hash32>{target, chain_of(1)[0]}));
    // With the tip at 10, offsets 0 to 9 reach height 1. The next offset, 11, would pass below
    // genesis, so genesis is added as the closing entry.
    EXPECT_EQ(heights(build_locator(chain_of(11), std::nullopt)),
              (std::vector<std::uint64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    // With the tip at 11, offset 11 falls on genesis itself, so height 1 is skipped and 0 appears
    // once.
    EXPECT_EQ(heights(build_locator(chain_of(12), std::nullopt)),
              (std::vector<std::uint64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0}));

    // Offsets 0..9, then 7 + 2^(k-8) for entry k: the 31st lies 4,194,311 below the tip.
    const std::vector<Hash32> long_chain = chain_of(4'194'313);
    // The tip is at 4,194,312, so the 31st entry lands on height 1 and genesis takes the 32nd
    // place.
    const auto long_heights = heights(build_locator(long_chain, std::nullopt));
    ASSERT_EQ(long_heights.size(), 32u);
    EXPECT_EQ(long_heights[9], 4'194'312u - 9);
    EXPECT_EQ(long_heights[10], 4'194'312u - 11);
    EXPECT_EQ(long_heights[30], 4'194'312u - 4'194'311);
    EXPECT_EQ(long_heights[31], 0u);
    // One block fewer puts the 31st entry on genesis, which must not be repeated, so the list ends
    // at 31.
    const auto one_shorter = heights(build_locator(chain_of(4'194'312), std::nullopt));
    ASSERT_EQ(one_shorter.size(), 31u);
    EXPECT_EQ(one_shorter[30], 0u);
    // The list stays at 32 entries, so the target costs the walk its last step. Index 30 now holds
    // walk entry 29, at offset 7 + 2^21 = 2,097,159, and genesis still comes last.
    const auto with_target = build_locator(long_chain, target);
    ASSERT_EQ(with_target.size(), 32u);
    EXPECT_EQ(with_target[0], target);
    EXPECT_EQ(heights(with_target)[30], 4'194'312u - 2'097'159);
    EXPECT_EQ(heights(with_target)[31], 0u);
}

// The number goes into each output and so tells one transaction from another; the count of outputs
// sets the size.
consensus::Transaction numbered(std::uint32_t n, std::size_t outputs = 1) {
    consensus::Transaction tx;
    for (std::size_t i = 0; i < outputs; ++i) tx.outputs.push_back(consensus::Output{hash_of(1), n});
    return tx;
}

TEST(TransactionCache, OldestLeavesPastEitherBound) {
    PeerSession s;
    // Fills the cache exactly to its bound on the number of entries, with nothing pushed out yet.
    for (std::uint32_t n = 0; n < 32'768; ++n) s.cache_transaction(numbered(n));
    EXPECT_EQ(s.cached_transactions.size(), 32'768u);
    s.cache_transaction(numbered(5));  // a repeat keeps its place
    EXPECT_EQ(s.cache_order.front(), consensus::transaction_id(numbered(0)));
    // One entry past the bound pushes out number 0, the oldest, and number 1 stays.
    s.cache_transaction(numbered(32'768));
    EXPECT_EQ(s.cached_transactions.size(), 32'768u);
    EXPECT_FALSE(s.cached_transactions.contains(consensus::transaction_id(numbered(0))));
    EXPECT_TRUE(s.cached_transactions.contains(consensus::transaction_id(numbered(1))));

    // A second session, holding so few entries that the bound on bytes is the one that acts.
    PeerSession bytes;
    const auto size = [](const consensus::Transaction& tx) { return tx.canonical(true).size(); };
    const consensus::Transaction big = numbered(1, 20'000);
    const std::size_t each = size(big);
    // Each transaction must take more than a third of the 2,097,152 bytes, or all three would fit
    // and none would have to leave.
    ASSERT_GT(each, 2'097'152u / 3);
    bytes.cache_transaction(numbered(1, 20'000));
    bytes.cache_transaction(numbered(2, 20'000));
    bytes.cache_transaction(numbered(3, 20'000));
    EXPECT_LE(bytes.cached_bytes, 2'097'152u);
    EXPECT_EQ(bytes.cached_transactions.size(), 2'097'152u / each);
    EXPECT_FALSE(bytes.cached_transactions.contains(consensus::transaction_id(numbered(1, 20'000))));
    // The running total must equal the sizes of what is still held, so an eviction has to subtract
    // what the insertion added.
    std::uint64_t sum = 0;
    for (const auto& [id, tx] : bytes.cached_transactions) sum += size(tx);
    EXPECT_EQ(bytes.cached_bytes, sum);
}

// 2,500 transactions split into 1,024, 1,024 and 452. The last one sent must be the last one
// given, and an empty list gives no batch at all rather than an empty one.
TEST(TransactionBatches, RunsOf1024) {
    std::vector<consensus::Transaction> txs;
    for (std::uint32_t n = 0; n < 2'500; ++n) txs.push_back(numbered(n));
    const auto batches = transaction_batches(txs);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].get_if<consensus_p2p::Transactions>()->transactions.size(), 1024u);
    EXPECT_EQ(batches[1].get_if<consensus_p2p::Transactions>()->transactions.size(), 1024u);
    EXPECT_EQ(batches[2].get_if<consensus_p2p::Transactions>()->transactions.back(), txs.back());
    EXPECT_EQ(batches[2].get_if<consensus_p2p::Transactions>()->transactions.size(), 452u);
    EXPECT_TRUE(transaction_batches({}).empty());
}

}  // namespace
}  // namespace ozra::adapters::consensus_peer::test

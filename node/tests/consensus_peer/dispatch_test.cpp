// Replies of one session to single envelopes, on a node over the fixture.

#include <gtest/gtest.h>

#include "consensus_peer/peer_harness.hpp"

namespace ozra::adapters::consensus_peer::test {
namespace {

using consensus_p2p::Blocks;
using consensus_p2p::GetBlocks;
using consensus_p2p::GetTransactions;
using consensus_p2p::Inventory;

// Hands single envelopes to a peer session on a real node and checks the replies together with
// what changed in the session, the chain and the pools. A PeerNode is opened on a prefix of the
// fixture chain, greeted, and then driven through handled. Session state carries over between
// calls on the same PeerNode, so the order of steps inside a test matters. The block batch tests
// need no node and call the batch functions directly. hash_at takes heights from 1, because main()
// begins above genesis and index 0 holds height 1.
Hash32 hash_at(std::size_t height) { return fixture().main()[height - 1].header.hash(); }

// An error becomes an exception with the error chain as its text, which fails the running test. An
// empty result therefore means that the envelope was accepted and there was nothing to answer.
Replies handled(PeerNode& peer, Envelope envelope) {
    auto replies = peer.session.handle(*peer.node, std::move(envelope), NO_CLOCK);
    if (!replies) throw std::runtime_error(replies.error().chain());
    return *replies;
}

// The hello mirrors the node's own height and tip, so it draws no reply and leaves the node level
// with its peer.
void greet(PeerNode& peer) { handled(peer, Envelope{peer.hello()}); }

TEST(Dispatch, HelloAndInventoryReplies) {
    PeerNode peer(fixture().main().first(10));
    EXPECT_TRUE(handled(peer, Envelope{peer.hello()}).empty());
    Hello other = peer.hello();
    // A differing tip is answered with this node's own tip as inventory. Even the greater height
    // of 40 does not lead straight to a block request.
    other.tip_hash = Hash32{};
    other.height = 40;
    EXPECT_EQ(handled(peer, Envelope{other}), Replies{Envelope{Inventory{{hash_at(10)}}}});
    // The later hello replaces the earlier one in the session.
    EXPECT_EQ(peer.session.peer_hello->height, 40u);

    EXPECT_TRUE(handled(peer, Envelope{Inventory{}}).empty());
    EXPECT_TRUE(handled(peer, Envelope{Inventory{{hash_at(3), hash_at(10)}}}).empty());
    // One unknown hash among known ones is enough to ask for blocks. The request does not name
    // that hash; it describes this node's chain by a locator from the tip down to genesis.
    const Replies asked = handled(peer, Envelope{Inventory{{hash_at(3), Hash32{}, hash_at(4)}}});
    ASSERT_EQ(asked.size(), 1u);
    const auto* request = asked[0].get_if<GetBlocks>();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->limit, 8);
    EXPECT_EQ(request->locator.front(), hash_at(10));
    EXPECT_EQ(request->locator.back(), fixture().genesis);
}

TEST(Dispatch, GetBlocksAnswers) {
    PeerNode peer(fixture().main().first(20));
    greet(peer);
    // Returns a copy of the blocks, which is needed because the replies passed in are often
    // temporaries that end with the statement.
    auto blocks_of = [](const Replies& r) { return r.at(0).get_if<Blocks>()->blocks; };
    // Limit 3 from height 5: heights 6 to 8.
    const auto three = blocks_of(handled(peer, Envelope{GetBlocks{{Hash32{}, hash_at(5)}, 3}}));
    // The zero hash matches no block, so the search moves on to the next locator entry, height 5,
    // instead of failing.
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].header.height, 6u);
    EXPECT_EQ(three[2].header.height, 8u);
    // From the genesis block with 20 above: 8.
    EXPECT_EQ(blocks_of(handled(peer, Envelope{GetBlocks{{fixture().genesis}, 8}})).size(), 8u);
    // The tip first: an empty answer.
    EXPECT_TRUE(blocks_of(handled(peer, Envelope{GetBlocks{{hash_at(20), fixture().genesis}, 8}})).empty());
}

TEST(Dispatch, LocatorSkipsBlocksOffTheActiveChain) {
    std::vector<consensus::HeartbeatBlock> both(fixture().main().begin(), fixture().main().end());
    // The main branch goes in first and the side branch after it, so the node has to switch
    // branches while it is being built. Main blocks above the fork stay indexed but leave the
    // active chain.
    both.insert(both.end(), fixture().side().begin(), fixture().side().end());
    PeerNode peer(both);
    greet(peer);
    // Main height 30 is indexed but abandoned; the answer starts after height 25.
    const Replies r = handled(peer, Envelope{GetBlocks{{hash_at(30), hash_at(25)}, 8}});
    const auto& blocks = r.at(0).get_if<Blocks>()->blocks;
    // Fewer than the limit of 8, because the side branch holds just six blocks above height 25 and
    // the answer ends with the chain.
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks.front(), fixture().side()[0]);
}

TEST(Dispatch, BlocksHandlingAndSyncState) {
    PeerNode peer(fixture().main().first(5));
    Hello ahead = peer.hello();
    // The announced height stays far above the node's, so the session keeps regarding itself as
    // behind during the next steps.
    ahead.height = 30;
    handled(peer, Envelope{ahead});
    // Behind the peer's height: asked again from the new tip.
    const Replies more = handled(peer, Envelope{Blocks{{fixture().main()[5], fixture().main()[6]}}});
    ASSERT_EQ(more.size(), 1u);
    // Indexes 5 and 6 are heights 6 and 7, so the tip has moved from 5 to 7 and the new locator
    // starts there.
    EXPECT_EQ(more[0].get_if<GetBlocks>()->locator.front(), hash_at(7));
    EXPECT_TRUE(peer.session.syncing);
    EXPECT_FALSE(peer.session.sync_target);
    // A block the chain already holds does not become the tip: it leads the next request.
    const Hash32 old_block = hash_at(4);
    const Replies behind = handled(peer, Envelope{Blocks{{fixture().main()[3]}}});
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(peer.session.sync_target, old_block);
    // Leading with the old block lets the peer continue from height 4, the point its batch had
    // reached. The real tip follows in second place.
    EXPECT_EQ(behind[0].get_if<GetBlocks>()->locator.front(), old_block);
    EXPECT_EQ(behind[0].get_if<GetBlocks>()->locator.at(1), hash_at(7));
    // An empty batch clears the target and asks nothing, whatever the height.
    EXPECT_TRUE(handled(peer, Envelope{Blocks{}}).empty());
    EXPECT_FALSE(peer.session.sync_target);
    EXPECT_FALSE(peer.session.syncing);
    // Reaching the announced height ends the requests.
    Hello level = peer.hello();
    // The tip is at height 7, so one more block reaches the announced 8. The new hello is needed
    // because the earlier one still claims 30.
    level.height = 8;
    handled(peer, Envelope{level});
    EXPECT_TRUE(handled(peer, Envelope{Blocks{{fixture().main()[7]}}}).empty());
    EXPECT_FALSE(peer.session.syncing);
}

// The request that may go out before a range is imported. For a run that
// extends the tip and stays below the peer's height it is the request the
// handling then replies with; other ranges have none, since their reply
// depends on what the import finds.
TEST(Dispatch, RequestBeforeTheImportOnlyForARunOnTheTipBelowThePeersHeight) {
    const auto main = fixture().main();
    const auto heights = [&](std::size_t first, std::size_t last) {
        // Both ends are heights and both are included: heights(11, 13) takes indexes 10, 11 and
        // 12, which is three blocks.
        return std::vector<consensus::HeartbeatBlock>(main.begin() + first - 1, main.begin() + last);
    };
    auto with_gap = heights(11, 13);
    // Index 14 is height 15, so height 14 is missing from the run.
    with_gap.push_back(main[14]);
    const struct {
        const char* name;
        std::vector<consensus::HeartbeatBlock> blocks;
        std::uint64_t peer_height;
        bool named;
    } rows[] = {
        {"heights 11-18 on tip 10, peer at 30", heights(11, 18), 30, true},
        {"heights 11-18, peer at 19", heights(11, 18), 19, true},
        {"heights 11-18, peer at 18", heights(11, 18), 18, false},
        {"no blocks", {}, 30, false},
        {"starting below the tip", heights(10, 17), 30, false},
        {"starting above the tip", heights(12, 19), 30, false},
        {"a gap after height 13", with_gap, 30, false},
        {"out of order", {main[11], main[10]}, 30, false},
    };
    for (const auto& row : rows) {
        // A new node for each row, because handling the blocks below moves the tip that the next
        // row expects at height 10.
        PeerNode peer(main.first(10));
        Hello ahead = peer.hello();
        ahead.height = row.peer_height;
        handled(peer, Envelope{ahead});
        // Has to be asked before the blocks are handled, while the tip is still 10. The peer's
        // height must lie strictly above the end of the run: after heights 11 to 18, a peer at 19
        // gives a request and a peer at 18 gives none.
        const auto early = peer.session.request_after(*peer.node, row.blocks);
        ASSERT_EQ(early.has_value(), row.named) << row.name;
        if (!early) continue;
        // The chain of heights 0-18: the ten newest, then 7 and 3, then genesis.
        std::vector<Hash32> locator;
        for (std::size_t h = 18; h >= 9; --h) locator.push_back(hash_at(h));
        // After the ten newest the steps double: 9 - 2 = 7, then 7 - 4 = 3. A step of 8 would go
        // below zero, so genesis closes the list.
        locator.insert(locator.end(), {hash_at(7), hash_at(3), fixture().genesis});
        EXPECT_EQ(*early, (Envelope{GetBlocks{locator, 8}})) << row.name;
        // The import now really happens, and its reply must equal the early request. Otherwise the
        // peer could be asked for two different ranges.
        EXPECT_EQ(handled(peer, Envelope{Blocks{row.blocks}}), Replies{*early}) << row.name;
    }
}

TEST(Dispatch, BlockBatchIsCutToOneLine) {
    consensus::HeartbeatBlock big = fixture().main()[0];
    // An oversized text field makes the block heavy without a need for real content. Two such
    // blocks fit in a line and a third does not.
    big.header.network.assign(3'000'000, 'x');
    auto batch = block_batch({big, big, big, fixture().main()[1]});
    ASSERT_TRUE(batch);
    // The small fourth block would still fit but is left out: the batch ends at the first block
    // that does not fit, so it remains a prefix of the input without gaps.
    EXPECT_EQ(batch->get_if<Blocks>()->blocks.size(), 2u);
    // The field alone now fills the limit, so even a batch of one cannot be sent. That is an error
    // and not an empty batch, since a session takes an empty batch as the end of syncing.
    big.header.network.assign(consensus_p2p::P2P_LINE_LIMIT, 'x');
    auto refused = block_batch({big});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "one Heartbeat block exceeds the P2P wire limit");
    auto refused_line = block_batch_line(std::vector{big});
    ASSERT_FALSE(refused_line);
    EXPECT_EQ(refused_line.error().chain(), "one Heartbeat block exceeds the P2P wire limit");
}

// The line built from the measured texts is the encoded envelope of the batch.
TEST(Dispatch, BlockBatchLineIsTheBatchsEncodedEnvelope) {
    const auto main = fixture().main();
    consensus::HeartbeatBlock big = main[0];
    big.header.network.assign(3'000'000, 'x');
    // The pairs of iterators build ranges: begin + 1 to begin + 9 is eight blocks, and begin + 1
    // to begin + 11 is ten. Together the cases cover no cut, a cut by count and a cut by size.
    const std::vector<std::pair<const char*, std::vector<consensus::HeartbeatBlock>>> cases = {
        {"none", {}},
        {"one", {main[1]}},
        {"eight", {main.begin() + 1, main.begin() + 9}},
        {"ten, cut to eight", {main.begin() + 1, main.begin() + 11}},
        {"cut at the wire limit", {big, big, big, main[1]}},
    };
    for (const auto& [name, blocks] : cases) {
        auto batch = block_batch(blocks);
        ASSERT_TRUE(batch) << name;
        auto line = block_batch_line(blocks);
        ASSERT_TRUE(line) << name;
        // The two functions must agree byte for byte, including where they cut, so a change to the
        // limits or the encoding in one has to be matched in the other.
        EXPECT_EQ(*line, *consensus_p2p::encode_line(*batch)) << name;
    }
}

// The index is also the loop counter, so it is left at the block that was found.
// main().first(index) is then the chain up to its parent, and first(index + 1) includes the block
// itself.
const consensus::HeartbeatBlock& block_with_transactions(std::size_t& index) {
    const auto main = fixture().main();
    for (index = 0; index < main.size(); ++index)
        if (main[index].sidecar && !main[index].sidecar->transactions.empty()) return main[index];
    throw std::runtime_error("fixture has no transfer");
}

TEST(Dispatch, CompactBlockRequestsAndRepeats) {
    std::size_t i = 0;
    const auto& block = block_with_transactions(i);
    PeerNode peer(fixture().main().first(i));
    greet(peer);
    CompactBlock compact = CompactBlock::from_block(block);
    const std::uint64_t id = compact.transaction_short_ids.at(0);
    compact.transaction_short_ids.push_back(id);  // listed twice, asked once
    const Replies asked = handled(peer, Envelope{compact});
    ASSERT_EQ(asked.size(), 1u);
    const auto* request = asked[0].get_if<GetTransactions>();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->block_hash, block.header.hash());
    // The ids listed were id and id again, and one remains. A second transaction in the block
    // would appear here too, so this also relies on the block having exactly one.
    EXPECT_EQ(request->short_ids, std::vector<std::uint64_t>{id});
    // The same compact block again: no reply, one pending entry.
    EXPECT_TRUE(handled(peer, Envelope{compact}).empty());
    EXPECT_EQ(peer.session.pending_compact_blocks.size(), 1u);

    // A compact block whose parent is unknown here is dropped for a block request.
    PeerNode behind(fixture().main().first(i - 1));
    greet(behind);
    // The chain was cut at i - 1 blocks and so ends one short of the parent. This needs a block at
    // index 1 or later.
    const Replies request_blocks = handled(behind, Envelope{CompactBlock::from_block(block)});
    ASSERT_EQ(request_blocks.size(), 1u);
    EXPECT_TRUE(request_blocks[0].get_if<GetBlocks>());
    EXPECT_TRUE(behind.session.pending_compact_blocks.empty());

    // A compact block of an indexed block: nothing.
    PeerNode ahead(fixture().main().first(i + 1));
    greet(ahead);
    EXPECT_TRUE(handled(ahead, Envelope{CompactBlock::from_block(block)}).empty());
    EXPECT_TRUE(ahead.session.pending_compact_blocks.empty());
    // It answers the request from the indexed block; an unknown id gets nothing.
    const Replies answer = handled(ahead, Envelope{GetTransactions{block.header.hash(), {id, id + 1}}});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].get_if<consensus_p2p::Transactions>()->transactions,
              std::vector<consensus::Transaction>{block.sidecar->transactions[0]});
    // When none of the ids is found there is no reply at all, rather than an empty transaction
    // list.
    EXPECT_TRUE(handled(ahead, Envelope{GetTransactions{block.header.hash(), {id + 1}}}).empty());
}

TEST(Dispatch, RelayedTransactionIsCachedOnceAndCompletesABlock) {
    std::size_t i = 0;
    const auto& block = block_with_transactions(i);
    PeerNode peer(fixture().main().first(i));
    greet(peer);
    const auto& tx = block.sidecar->transactions[0];
    // Nothing asked for this transaction. It still enters both the node's pool and the session's
    // cache, and the cache is what later completes a block.
    EXPECT_TRUE(handled(peer, Envelope{consensus_p2p::Transactions{{tx}}}).empty());
    EXPECT_TRUE(peer.node->transaction_pool().contains(consensus::transaction_id(tx)));
    EXPECT_EQ(peer.session.cached_transactions.size(), 1u);
    // Relayed again: cached once, not submitted again.
    EXPECT_TRUE(handled(peer, Envelope{consensus_p2p::Transactions{{tx}}}).empty());
    // The order list is checked as well as the map, since a repeat could leave the map unchanged
    // and still add a second entry here.
    EXPECT_EQ(peer.session.cache_order.size(), 1u);
    // The block's only transaction is already cached, so no request goes out and the block is
    // imported within this one call.
    EXPECT_TRUE(handled(peer, Envelope{CompactBlock::from_block(block)}).empty());
    EXPECT_EQ(peer.node->status().tip_hash, block.header.hash());
}

TEST(Dispatch, TicketsAreSubmittedUnlessHeldOrTracked) {
    const auto& first = fixture().main()[0];
    ASSERT_FALSE(first.tickets.empty());
    // No blocks at all, so the tip is genesis and the first block's tickets are still new to the
    // node.
    PeerNode fresh({});
    greet(fresh);
    EXPECT_TRUE(handled(fresh, Envelope{consensus_p2p::Tickets{first.tickets}}).empty());
    EXPECT_TRUE(fresh.node->ticket_pool().contains(first.tickets[0].id()));
    // Held already: no second submission, no reply, no error.
    EXPECT_TRUE(handled(fresh, Envelope{consensus_p2p::Tickets{first.tickets}}).empty());
    EXPECT_EQ(fresh.node->ticket_pool().size(), first.tickets.size());
    // Tracked by the tip's state: passed over.
    PeerNode on_first(fixture().main().first(1));
    greet(on_first);
    EXPECT_TRUE(handled(on_first, Envelope{consensus_p2p::Tickets{first.tickets}}).empty());
    // The first block already brought these tickets into the tip's state, so they must not wait in
    // the pool a second time.
    EXPECT_TRUE(on_first.node->ticket_pool().empty());
    EXPECT_TRUE(on_first.session.cached_transactions.empty());
}

TEST(Dispatch, TakenCandidatesOfferTheirTransactions) {
    std::size_t i = 0;
    const auto& block = block_with_transactions(i);
    const consensus::Sidecar& candidate = *block.sidecar;
    // The chain stops at the parent of the block that carried this candidate, so the candidate has
    // not yet been included when it arrives.
    PeerNode taker(fixture().main().first(i));
    greet(taker);
    EXPECT_TRUE(handled(taker, Envelope{consensus_p2p::Candidates{{candidate}}}).empty());
    EXPECT_EQ(taker.node->candidate_pool().size(), 1u);
    EXPECT_EQ(taker.session.cached_transactions.size(), candidate.transactions.size());
    EXPECT_TRUE(taker.node->transaction_pool().contains(consensus::transaction_id(candidate.transactions[0])));

    consensus::Sidecar forged = candidate;
    // Flipping one bit leaves size and shape intact, so the envelope passes the shape rules and
    // the signature is what gets refused.
    forged.header.signature.at(0) ^= 1;
    PeerNode refuser(fixture().main().first(i));
    greet(refuser);
    // handled would throw on an error, so this also shows that a refused candidate is dropped
    // quietly and does not fail the session.
    EXPECT_TRUE(handled(refuser, Envelope{consensus_p2p::Candidates{{forged}}}).empty());
    EXPECT_TRUE(refuser.node->candidate_pool().empty());
    // Transactions are taken over only from an accepted candidate. Otherwise a forged one could
    // fill the cache and the pool.
    EXPECT_TRUE(refuser.session.cached_transactions.empty());
    EXPECT_TRUE(refuser.node->transaction_pool().empty());
}

}  // namespace
}  // namespace ozra::adapters::consensus_peer::test

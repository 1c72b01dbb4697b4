// Shape limits of every kind, the handshake check and the compact form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/consensus_p2p/line.hpp"
#include "consensus/hashing.hpp"
#include "consensus/network.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::adapters::consensus_p2p {
namespace {

// Feeds envelopes that sit exactly on a limit, or one step past it, to validate_shape and compares
// the outcome with a literal text. shape_of flattens the result to "ok" or the error chain, so a
// table row states success and failure in the same column. Rows start from valid values, taken
// from the shared chain fixture where real blocks, sidecars or tickets are needed, and then alter
// a copy. Since the exact error text is compared, rows that break several rules at once also fix
// the order in which the rules are applied.
std::string shape_of(const Envelope& e) {
    auto checked = e.validate_shape();
    return checked ? std::string("ok") : checked.error().chain();
}

// Sets just the two fields that tie a hello to this chain. The rest keep their defaults, and the
// "good" row below shows that those defaults, protocol version included, are accepted.
Hello good_hello() {
    Hello h;
    h.network_id = "ozra-testnet";
    h.genesis_hash = ozra::testing::chain_fixture().genesis;
    return h;
}

// The first fixture block that carries a Ledger block with transactions.
const consensus::HeartbeatBlock& block_with_transactions() {
    // Hands out a reference into the fixture's own chain, so callers that want to alter the
    // sidecar have to copy it first.
    for (const auto& b : ozra::testing::chain_fixture().main())
        if (b.sidecar && !b.sidecar->transactions.empty()) return b;
    // A reference return has no empty value to give, so a fixture without transfers ends the test
    // here with a reason.
    throw std::runtime_error("fixture has no transfer");
}

TEST(ShapeCheck, LimitsOfEveryKind) {
    const consensus::Sidecar small = *block_with_transactions().sidecar;
    consensus::Sidecar large = small;
    // The signature serves as padding to reach a chosen canonical size. With a sidecar of 500
    // bytes, 64 of them signature, and a limit of 10,000, the new length is 10,001 - 500 + 64 =
    // 9,565, and 500 - 64 + 9,565 gives 10,001.
    large.header.signature.assign(MAX_CANDIDATE_BYTES + 1 - small.canonical_size() + small.header.signature.size(), 0);
    ASSERT_EQ(large.canonical_size(), MAX_CANDIDATE_BYTES + 1);
    consensus::Sidecar exact = small;
    exact.header.signature.assign(MAX_CANDIDATE_BYTES - small.canonical_size() + small.header.signature.size(), 0);
    // The padding sum holds only while one signature byte adds one byte to the canonical size. If
    // the encoding changes, this stops the test before the rows are built on a wrong size.
    ASSERT_EQ(exact.canonical_size(), MAX_CANDIDATE_BYTES);

    // Eight candidates are an allowed count, so only the size of the last one can cause the
    // refusal. Putting it last shows that the size rule reaches beyond the front of the list.
    std::vector<consensus::Sidecar> eight_last_large(7, small);
    eight_last_large.push_back(large);

    struct Case {
        const char* name;
        Envelope envelope;
        std::string expected;
    };
    // Many rows use default-built elements, such as 256 equal hashes or eight blank blocks, and
    // still expect "ok": for these kinds the shape is a matter of counts, not of content or
    // duplicates. An inventory may be empty, but a locator needs 1 to 32 hashes and a limit of 1
    // to 8.
    const std::vector<Case> cases = {
        {"inventory 256", Envelope{Inventory{std::vector<Hash32>(256)}}, "ok"},
        {"inventory 257", Envelope{Inventory{std::vector<Hash32>(257)}}, "inventory exceeds hash limit"},
        {"inventory empty", Envelope{Inventory{}}, "ok"},
        {"locator 0", Envelope{GetBlocks{{}, 8}}, "block request exceeds range limits"},
        {"locator 32", Envelope{GetBlocks{std::vector<Hash32>(32), 8}}, "ok"},
        {"locator 33", Envelope{GetBlocks{std::vector<Hash32>(33), 8}}, "block request exceeds range limits"},
        {"limit 0", Envelope{GetBlocks{std::vector<Hash32>(1), 0}}, "block request exceeds range limits"},
        {"limit 1", Envelope{GetBlocks{std::vector<Hash32>(1), 1}}, "ok"},
        {"limit 9", Envelope{GetBlocks{std::vector<Hash32>(1), 9}}, "block request exceeds range limits"},
        {"blocks 8", Envelope{Blocks{std::vector<consensus::HeartbeatBlock>(8)}}, "ok"},
        {"blocks 9", Envelope{Blocks{std::vector<consensus::HeartbeatBlock>(9)}}, "block response exceeds item limit"},
        {"short ids 32768", Envelope{GetTransactions{{}, std::vector<std::uint64_t>(32768)}}, "ok"},
        {"short ids 32769", Envelope{GetTransactions{{}, std::vector<std::uint64_t>(32769)}},
         "missing-transaction request exceeds item limit"},
        {"transactions 1024", Envelope{Transactions{std::vector<consensus::Transaction>(1024)}}, "ok"},
        {"transactions 1025", Envelope{Transactions{std::vector<consensus::Transaction>(1025)}},
         "transaction relay exceeds item limit"},
        {"tickets 256", Envelope{Tickets{std::vector<consensus::TicketTransaction>(256)}}, "ok"},
        {"tickets 257", Envelope{Tickets{std::vector<consensus::TicketTransaction>(257)}},
         "ticket relay exceeds item limit"},
        {"candidates 8 at the size limit", Envelope{Candidates{std::vector<consensus::Sidecar>(8, exact)}}, "ok"},
        {"eighth candidate one byte over", Envelope{Candidates{eight_last_large}},
         "signed candidate relay exceeds limits"},
        {"9 small candidates", Envelope{Candidates{std::vector<consensus::Sidecar>(9, small)}},
         "signed candidate relay exceeds limits"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which one failed.
    for (const auto& c : cases) EXPECT_EQ(shape_of(c.envelope), c.expected) << c.name;
}

TEST(ShapeCheck, Hello) {
    // Version, network and genesis mismatches share this one text, so each of the first failing
    // rows changes a single field to show that this field alone is enough.
    const std::string protocol = "peer does not speak the pinned ozra-testnet protocol";
    // Each call starts from a fresh good hello, so a change made for one row cannot leak into the
    // next.
    auto with = [](auto change) {
        Hello h = good_hello();
        change(h);
        return Envelope{h};
    };
    struct Case {
        const char* name;
        Envelope envelope;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"good", Envelope{good_hello()}, "ok"},
        {"version 2", with([](Hello& h) { h.protocol_version = 2; }), protocol},
        {"main network id", with([](Hello& h) { h.network_id = "ozra-mainnet-candidate"; }), protocol},
        {"genesis one byte off", with([](Hello& h) { h.genesis_hash[31] ^= 1; }), protocol},
        {"8 peers of 128 bytes", with([](Hello& h) { h.known_peers.assign(8, std::string(128, 'p')); }), "ok"},
        {"9 peers", with([](Hello& h) { h.known_peers.assign(9, "p"); }), "hello peer list exceeds limits"},
        {"a peer of 129 bytes", with([](Hello& h) { h.known_peers = {std::string(129, 'p')}; }),
         "hello peer list exceeds limits"},
        {"wrong version and long list",
         with([](Hello& h) {
             // Both rules are broken here, and the protocol text is expected: the identity fields
             // are judged before the peer list.
             h.protocol_version = 4;
             h.known_peers.assign(9, "p");
         }),
         protocol},
    };
    for (const auto& c : cases) EXPECT_EQ(shape_of(c.envelope), c.expected) << c.name;
}

TEST(ShapeCheck, CompactBlock) {
    const auto& with_sidecar = block_with_transactions();
    const auto& without_sidecar = ozra::testing::chain_fixture().blocks[0];
    // The rows built on the plain block assume a block without a sidecar, so a fixture whose first
    // block carries one must stop here.
    ASSERT_FALSE(without_sidecar.sidecar);

    const CompactBlock plain = CompactBlock::from_block(without_sidecar);
    EXPECT_FALSE(plain.sidecar_header);
    EXPECT_TRUE(plain.transaction_short_ids.empty());
    const CompactBlock full = CompactBlock::from_block(with_sidecar);
    // One short id per transaction, and the chosen block has at least one transaction, so index 0
    // below exists on both sides.
    ASSERT_EQ(full.transaction_short_ids.size(), with_sidecar.sidecar->transactions.size());

    // The short id by its definition: tagged hash over block hash and id, first 8 bytes big-endian.
    const Hash32 block_hash = with_sidecar.header.hash();
    const Hash32 txid = consensus::transaction_id(with_sidecar.sidecar->transactions[0]);
    Bytes data(block_hash.begin(), block_hash.end());
    data.insert(data.end(), txid.begin(), txid.end());
    const Hash32 tagged = consensus::tagged_hash("OZRA-COMPACT-TXID-v1", data);
    std::uint64_t expected = 0;
    // Each step shifts the value up by one byte and adds the next: bytes 1 and 2 give 1, then 1 *
    // 256 + 2 = 258. Eight bytes fill the 64 bits exactly, so nothing overflows.
    for (int i = 0; i < 8; ++i) expected = expected * 256 + tagged[static_cast<std::size_t>(i)];
    EXPECT_EQ(full.transaction_short_ids[0], expected);
    // The same transaction under another block hash gets another short id, so an id has meaning
    // only together with its block.
    EXPECT_NE(short_id(without_sidecar.header.hash(), txid), expected);

    // The block comes in by value, so plain and full stay unchanged for later rows.
    auto with = [](CompactBlock c, auto change) {
        change(c);
        return c;
    };
    struct Case {
        const char* name;
        CompactBlock block;
        std::string expected;
    };
    // The candidate commitment must agree with the sidecar header in both directions, which takes
    // three rows: header without commitment, commitment without header, and a slot change that
    // alters what is committed to. The ticket row picks its expected text at run time, because
    // clearing an already empty list changes nothing.
    const std::vector<Case> cases = {
        {"plain", plain, "ok"},
        {"with sidecar", full, "ok"},
        {"32769 ids and everything wrong",
         with(plain,
              [](CompactBlock& c) {
                  // The count is over the limit while the network and commitment are wrong too.
                  // Getting the count error shows that it is checked ahead of them.
                  c.transaction_short_ids.assign(32769, 1);
                  c.header.network = "elsewhere";
                  c.header.candidate_hash = Hash32{};
              }),
         "compact block contains too many transaction short IDs"},
        {"sidecar header, header commits to none", with(full, [](CompactBlock& c) { c.header.candidate_hash.reset(); }),
         "compact block candidate commitment does not match its sidecar header"},
        {"sidecar header of another candidate",
         with(full, [](CompactBlock& c) { c.sidecar_header->slot += 1; }),
         "compact block candidate commitment does not match its sidecar header"},
        {"no sidecar header, header commits", with(plain, [](CompactBlock& c) { c.header.candidate_hash = Hash32{}; }),
         "compact block candidate commitment does not match its sidecar header"},
        {"no sidecar header but ids", with(plain, [](CompactBlock& c) { c.transaction_short_ids = {5}; }),
         "compact block without a sidecar contains transaction IDs"},
        {"other network", with(plain, [](CompactBlock& c) { c.header.network = "ozra-mainnet-candidate"; }),
         "compact block belongs to another network"},
        {"tickets not matching the root", with(plain, [](CompactBlock& c) { c.tickets.clear(); }),
         plain.tickets.empty() ? "ok" : "compact block tickets do not match the header's ticket root"},
        {"empty tickets, root of nothing",
         with(plain,
              [](CompactBlock& c) {
                  c.tickets.clear();
                  // An empty ticket list is still measured against the root. It passes here
                  // because the header is given the root of an empty list.
                  c.header.tickets_root = consensus::merkle_root({});
              }),
         "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(shape_of(Envelope{c.block}), c.expected) << c.name;
}

TEST(ShapeCheck, CompactBlockTicketBudget) {
    // A ticket of known canonical size, repeated so that sizes plus 4 reach 16,384 exactly.
    consensus::TicketTransaction ticket = ozra::testing::chain_fixture().blocks[0].tickets.at(0);
    const std::uint64_t base = ticket.canonical_size();
    // Grow the first input's signature until size + 4 divides 16,384 with at least 2 tickets.
    std::size_t count = 0;
    // A unit that divides 16,384 must be a power of two. If size + 4 starts at 304, a pad of 208
    // makes it 512, and 32 tickets fill the budget. When no pad fits, count stays 0.
    for (std::size_t pad = 0; pad < 4096; ++pad) {
        consensus::TicketTransaction t = ticket;
        // Resizing keeps the original signature bytes and appends zeros. The signature no longer
        // has to verify, since only the shape is judged here.
        t.inputs.at(0).signature.resize(t.inputs.at(0).signature.size() + pad, 0);
        const std::uint64_t unit = t.canonical_size() + 4;
        if (MAX_COMPACT_TICKET_BYTES % unit == 0) {
            ticket = t;
            count = MAX_COMPACT_TICKET_BYTES / unit;
            break;
        }
    }
    // With at least two tickets the budget is tested as a sum over the list, including the 4 bytes
    // added for each.
    ASSERT_GT(count, 1u) << "base size " << base;
    auto compact_of = [](std::vector<consensus::TicketTransaction> tickets) {
        CompactBlock c = CompactBlock::from_block(ozra::testing::chain_fixture().blocks[0]);
        c.tickets = std::move(tickets);
        std::vector<Hash32> ids;
        for (const auto& t : c.tickets) ids.push_back(t.id());
        // The root has to be rebuilt from the new ids. With the old root the block could be
        // refused for a root mismatch, and the byte budget would not be what is tested.
        c.header.tickets_root = consensus::merkle_root(ids);
        return c;
    };
    std::vector<consensus::TicketTransaction> at_limit(count, ticket);
    EXPECT_EQ(shape_of(Envelope{compact_of(at_limit)}), "ok");
    // One more byte in one ticket takes the total from 16,384 to 16,385. compact_of runs again on
    // the changed list, so the root still matches and only the budget is broken.
    at_limit.back().inputs.at(0).signature.push_back(0);
    EXPECT_EQ(shape_of(Envelope{compact_of(at_limit)}), "compact block tickets exceed the Heartbeat block size");
}

}  // namespace
}  // namespace ozra::adapters::consensus_p2p

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/consensus_network/relay_cut.hpp"
#include "adapters/consensus_p2p/line.hpp"

namespace ozra::adapters::consensus_network {
namespace {

namespace p2p = consensus_p2p;

// A transaction whose one signature has `bytes` bytes; its JSON form writes
// each byte as a number, so the line grows by about four bytes per byte.
consensus::Transaction transaction_with_signature(std::size_t bytes, std::uint8_t fill = 200) {
    consensus::Transaction tx;
    consensus::Input input;
    input.witness.value = consensus::Witness::Key{Bytes(bytes, fill)};
    tx.inputs.push_back(std::move(input));
    return tx;
}

std::vector<std::size_t> counts(const RelayCut& cut) {
    std::vector<std::size_t> out;
    for (const auto& e : cut.envelopes) out.push_back(e->get_if<p2p::Transactions>()->transactions.size());
    return out;
}

TEST(RelayCut, CountLimitsWhenItemsAreSmall) {
    struct Case {
        std::size_t items;
        std::vector<std::size_t> expected;
    };
    for (const Case& c : {Case{0, {}}, Case{1024, {1024}}, Case{1025, {1024, 1}}, Case{2500, {1024, 1024, 452}}}) {
        std::vector<consensus::Transaction> items(c.items, transaction_with_signature(1));
        const RelayCut cut = cut_transactions(std::move(items));
        EXPECT_EQ(counts(cut), c.expected) << c.items;
        EXPECT_EQ(cut.dropped, 0u);
    }
}

TEST(RelayCut, EveryEnvelopeFitsOneLine) {
    // 1,024 transactions of about 16 KB of JSON each: far over one line by count alone.
    std::vector<consensus::Transaction> items;
    for (int i = 0; i < 1024; ++i) items.push_back(transaction_with_signature(4000, static_cast<std::uint8_t>(100 + i % 100)));
    const auto order = items;
    const RelayCut cut = cut_transactions(std::move(items));
    ASSERT_GE(cut.envelopes.size(), 2u);
    EXPECT_EQ(cut.dropped, 0u);
    std::vector<consensus::Transaction> rejoined;
    for (std::size_t i = 0; i < cut.envelopes.size(); ++i) {
        auto line = p2p::encode_line(*cut.envelopes[i]);
        ASSERT_TRUE(line) << line.error().chain();
        EXPECT_LE(line->size(), p2p::P2P_LINE_LIMIT);
        const auto& txs = cut.envelopes[i]->get_if<p2p::Transactions>()->transactions;
        // Each cut is as late as it can be: the next item would not have fitted.
        if (i + 1 < cut.envelopes.size()) {
            p2p::Transactions longer{txs};
            longer.transactions.push_back(cut.envelopes[i + 1]->get_if<p2p::Transactions>()->transactions.front());
            auto too_long = p2p::encode_line(p2p::Envelope{std::move(longer)});
            EXPECT_FALSE(too_long);
        }
        rejoined.insert(rejoined.end(), txs.begin(), txs.end());
    }
    EXPECT_EQ(rejoined, order);
}

TEST(RelayCut, ItemTooLargeForAnyLineIsLeftOut) {
    std::vector<consensus::Transaction> items{transaction_with_signature(10), transaction_with_signature(3'000'000),
                                              transaction_with_signature(20)};
    const RelayCut cut = cut_transactions(std::move(items));
    EXPECT_EQ(cut.dropped, 1u);
    ASSERT_EQ(counts(cut), std::vector<std::size_t>{2});
    EXPECT_EQ(dropped_items_line("transactions", 1), "not relaying 1 transactions too large for one P2P line");
    EXPECT_FALSE(dropped_items_line("transactions", 0));
}

}  // namespace
}  // namespace ozra::adapters::consensus_network

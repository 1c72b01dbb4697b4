/*
 * Checks what is taken back out of stored block detail texts: reward shares for a wallet and the
 * values of spent inputs. Each test builds detail views, writes them with block_detail_json and
 * passes the texts to the function under test, so writer and reader are exercised together. Both
 * results are keyed by block hash in hex, and an unreadable text is skipped without affecting its
 * neighbours.
 */
#include <limits>

#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "app/explorer/wallet_page.hpp"
#include "base/hex.hpp"
#include "support/filled.hpp"

namespace ozra::app::explorer {
namespace {

namespace views = adapters::consensus_http::explorer_records;
using ozra::test::filled;

// Makes a stored detail with just a hash, a Heartbeat total and the reward split; the other
// members keep their defaults.
std::string detail_text(std::uint8_t block, std::uint64_t heartbeat_total, std::vector<views::RewardShareView> split) {
    views::BlockDetailView detail;
    detail.block_hash = hex(filled(block));
    detail.rewards.heartbeat.total = heartbeat_total;
    detail.reward_split = std::move(split);
    return views::block_detail_json(detail);
}

TEST(AddSplitRewards, CreditsTheWalletsSharesToTheHeartbeatAmount) {
    const Hash32 mine = filled(0x01);
    const Hash32 other = filled(0x02);
    const AddressSet wallet{mine};
    // The same address in upper-case hex, which must still count as the wallet's.
    std::string upper = hex(mine);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    WalletRewardsByBlock rewards{{hex(filled(0xb1)), WalletRewards{100, 7}}};
    const std::vector<std::string> texts = {
        // Two entries for the same address both count: 25% + 10% of 1,000, onto an existing entry.
        detail_text(0xb1, 1'000, {{hex(mine), 2'500}, {hex(other), 5'000}, {upper, 1'000}}),
        // No wallet address: no entry is created.
        detail_text(0xb2, 1'000, {{hex(other), 5'000}}),
        // A share that rounds to 0 creates nothing either.
        detail_text(0xb3, 3, {{hex(mine), 1}}),
        // Malformed addresses and unreadable texts are skipped.
        detail_text(0xb4, 1'000, {{"zz", 5'000}, {hex(mine), 100}}),
        "{not json",
        // Shares that exceed 64 bits together are held at the top.
        detail_text(0xb5, UINT64_MAX, {{hex(mine), 10'000}, {hex(mine), 10'000}}),
    };
    // Shares are in ten-thousandths, rounded down. Block b1 gets 1,000 x 2,500 / 10,000 = 250 plus
    // 100, added to its 100, while its ledger amount 7 stays. Block b3 gets 3 x 1 / 10,000 = 0,
    // and b4 gets 10. For b5 even one product exceeds 64 bits before the division.
    add_split_rewards(rewards, texts, wallet);
    EXPECT_EQ(rewards, (WalletRewardsByBlock{{hex(filled(0xb1)), WalletRewards{100 + 350, 7}},
                                             {hex(filled(0xb4)), WalletRewards{10, 0}},
                                             {hex(filled(0xb5)), WalletRewards{UINT64_MAX, 0}}}));
}

views::BlockInputView input(std::string id, std::uint32_t index, std::optional<std::uint64_t> value) {
    views::BlockInputView out;
    out.transaction_id = std::move(id);
    out.output_index = index;
    out.value = value;
    return out;
}

TEST(ProjectedInputValues, KeepsValuedInputsWithWellFormedIds) {
    views::BlockDetailView detail;
    detail.block_hash = hex(filled(0xb1));
    // The ledger part is optional and has to be created before transactions can be put in it.
    detail.ledger.emplace();
    views::LedgerTransactionView tx;
    std::string upper_id = hex(filled(0xab));
    for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The second input has no value and the third has an id that is too short, so both are
    // dropped. The upper-case id is kept and matches the same bytes.
    tx.inputs = {input(hex(filled(0x11)), 0, 5), input(hex(filled(0x12)), 1, std::nullopt), input("12", 2, 9),
                 input(upper_id, 3, 8)};
    detail.ledger->transactions = {tx};
    views::TicketPurchaseView ticket;
    // The ticket names an outpoint a transaction named too: the ticket's, listed later, wins.
    ticket.inputs = {input(hex(filled(0x11)), 0, 6), input(hex(filled(0x13)), 7, 4)};
    detail.tickets = {ticket};

    views::BlockDetailView empty;
    empty.block_hash = hex(filled(0xb2));

    // The block without inputs still gets an entry with an empty map, while the unreadable "["
    // gets none.
    const InputValuesByBlock values =
        projected_input_values({views::block_detail_json(detail), "[", views::block_detail_json(empty)});
    const InputValues expected{{consensus::OutPoint{filled(0x11), 0}, 6},
                               {consensus::OutPoint{filled(0xab), 3}, 8},
                               {consensus::OutPoint{filled(0x13), 7}, 4}};
    EXPECT_EQ(values, (InputValuesByBlock{{hex(filled(0xb1)), expected}, {hex(filled(0xb2)), {}}}));
}

}  // namespace
}  // namespace ozra::app::explorer

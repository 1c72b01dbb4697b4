/*
 * Pins the exact JSON text that to_json writes for three record types, so a renamed, moved or
 * dropped key shows up as a string mismatch. Records are built in place and compared as whole
 * strings, which also fixes the form of the values: empty optionals become null, flags become true
 * or false, and lists become arrays.
 */
#include "adapters/consensus_ui_store/records_json.hpp"

namespace ozra::adapters::consensus_ui_store {
namespace {

TEST(UiRecordsJson, WriteEveryKeyInOrderWithNulls) {
    // The fields are set by position, so the initializer has to follow the declaration order,
    // which here is also the key order in the text.
    UiHeartbeat genesis{0, "aa", std::nullopt, 5, "bb", "cc", std::nullopt, std::nullopt, "dd", 0, false, 0, 0,
                        300, 300, std::nullopt, 100, 1, 0, 0, 0, 0};
    EXPECT_EQ(json::to_json(genesis),
              "{\"height\":0,\"block_hash\":\"aa\",\"parent_hash\":null,\"timestamp\":5,\"miner_public_key\":\"bb\","
              "\"miner_address\":\"cc\",\"ledger_miner_public_key\":null,\"ledger_miner_address\":null,"
              "\"target\":\"dd\",\"ticket_count\":0,\"has_ledger_block\":false,\"ledger_transaction_count\":0,"
              "\"ticket_budget\":0,\"heartbeat_bytes\":300,\"chain_bytes\":300,\"interval_seconds\":null,"
              "\"minted\":100,\"utxos\":1,\"tracked_tickets\":0,\"ledger_blocks\":0,\"active_tickets\":0,"
              "\"ticket_weight\":0}");

    // No number is used twice here, so two swapped numeric fields would change the text.
    UiMetric point{9, 60, "dd", true, 2, 3, 400, 900, 61, 7, 8, 1, 4, 5};
    EXPECT_EQ(json::to_json(point),
              "{\"height\":9,\"timestamp\":60,\"target\":\"dd\",\"has_ledger_block\":true,"
              "\"ledger_transaction_count\":2,\"cumulative_ledger_transactions\":3,\"heartbeat_bytes\":400,"
              "\"chain_bytes\":900,\"interval_seconds\":61,\"minted\":7,\"utxos\":8,\"ledger_blocks\":1,"
              "\"active_tickets\":4,\"ticket_weight\":5}");

    EXPECT_EQ(json::to_json(UiLeaderboards{}),
              "{\"from_height\":null,\"to_height\":null,\"from_timestamp\":null,\"to_timestamp\":null,"
              "\"heartbeats\":0,\"ledger_blocks\":0,\"heartbeat_rewards\":0,\"ledger_rewards\":0,"
              "\"heartbeat_miner_count\":0,\"ledger_winner_count\":0,\"heartbeat_miners\":[],\"ledger_winners\":[]}");
    // Only the height bounds are set, so the timestamps still print null: each optional is written
    // on its own. The counts stay 0 beside a list of one miner, because the writer copies the
    // stored fields and does not derive them from the lists.
    UiLeaderboards boards;
    boards.from_height = 41;
    boards.to_height = 100;
    boards.heartbeat_miners = {UiMinerRank{"ee", 3, 12}};
    EXPECT_EQ(json::to_json(boards),
              "{\"from_height\":41,\"to_height\":100,\"from_timestamp\":null,\"to_timestamp\":null,"
              "\"heartbeats\":0,\"ledger_blocks\":0,\"heartbeat_rewards\":0,\"ledger_rewards\":0,"
              "\"heartbeat_miner_count\":0,\"ledger_winner_count\":0,"
              "\"heartbeat_miners\":[{\"address\":\"ee\",\"blocks\":3,\"rewards\":12}],\"ledger_winners\":[]}");
}

}  // namespace
}  // namespace ozra::adapters::consensus_ui_store

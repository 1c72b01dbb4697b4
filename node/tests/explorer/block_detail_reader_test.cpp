/*
 * Feeds JSON texts to parse_block_detail and checks both the view it builds and the errors it
 * gives. The accepted texts are a full form with every key and a sparse form of the same detail,
 * which must parse to equal views, and the full form must also survive a round trip through
 * block_detail_json. The refused texts are checked against the start of the error message.
 */
#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "app/explorer/block_detail_reader.hpp"

namespace ozra::app::explorer {
namespace {

namespace views = adapters::consensus_http::explorer_records;

const std::string REWARDS = R"({"heartbeat":{"total":3,"ledger_transaction_fees":1,"ticket_inclusion_fees":2,"expenditure":0},"ledger":null})";

// A detail as the writers produce it: every key present, nulls included.
std::string full_text(std::string reward_split = "[]") {
    // The key order and the lack of spaces matter, because this text is also compared with the
    // writer's output byte for byte.
    return R"({"block_hash":"ab","height":7,"rewards":)" + REWARDS + R"(,"tickets":[{"id":"t","version":3,"budget":9,"duration":2,"lifecycle_heartbeats":11,"fee":null,"fee_recipient":"r","mining_public_key":"m","lottery_seed":"s","inputs":[{"transaction_id":"x","output_index":4294967295,"public_key":"p","signature":"g","value":null,"owner":null,"htlc_branch":null,"preimage":null}],"change":null}],"ledger":null,"reward_split":)" +
           reward_split + "}";
}

TEST(ParseBlockDetail, ReadsTheEveryKeyFormAndTextsThatOmitMembers) {
    auto full = parse_block_detail(full_text());
    // The result is checked before it is dereferenced, and a failure prints the parser's own
    // message.
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->height, 7u);
    EXPECT_FALSE(full->ledger);
    EXPECT_FALSE(full->rewards.ledger);
    EXPECT_TRUE(full->reward_split.empty());
    ASSERT_EQ(full->tickets.size(), 1u);
    const views::BlockInputView& input = full->tickets[0].inputs.at(0);
    // 4294967295 is the largest 32-bit unsigned value, so a reader that went through a signed
    // 32-bit type would fail here.
    EXPECT_EQ(input.output_index, 4294967295u);
    EXPECT_FALSE(input.value || input.owner || input.htlc_branch || input.preimage);

    // Optional members left out, unknown members of any depth added, white space around.
    const std::string sparse =
        " \n{\"extra\":{\"a\":[1,{\"b\":null}]},\"block_hash\":\"ab\",\"height\":7,\"rewards\":{\"heartbeat\":"
        "{\"total\":3,\"ledger_transaction_fees\":1,\"ticket_inclusion_fees\":2,\"expenditure\":0}},\"tickets\":[{\"id\":\"t\","
        "\"version\":3,\"budget\":9,\"duration\":2,\"lifecycle_heartbeats\":11,\"fee_recipient\":\"r\","
        "\"mining_public_key\":\"m\",\"lottery_seed\":\"s\",\"inputs\":[{\"transaction_id\":\"x\","
        "\"output_index\":4294967295,\"public_key\":\"p\",\"signature\":\"g\"}]}]}\r\n\t";
    auto read = parse_block_detail(sparse);
    ASSERT_TRUE(read) << read.error().to_string();
    // Equality shows that a key left out means the same as null, and that a missing reward_split
    // means an empty list.
    EXPECT_EQ(*read, *full);

    // What the writer stores reads back unchanged.
    EXPECT_EQ(views::block_detail_json(*full), full_text());
    // 65535 is the largest basis_points value that fits u16; the refusal cases below go past it
    // with 70000.
    auto split = parse_block_detail(full_text(R"([{"address":"aa","basis_points":65535}])"));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->reward_split, (std::vector<views::RewardShareView>{{"aa", 65535}}));
}

// The parser stops at the first problem it meets. A bad height is therefore reported although
// rewards and tickets are missing as well, and when both of those are missing, rewards is the one
// named. A reward_split may be left out but not null, and 1.0 is refused for an integer field even
// though it is whole.
TEST(ParseBlockDetail, RefusesWithTheReadersMessages) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    const std::string head = R"({"block_hash":"ab",)";
    const std::vector<Case> cases = {
        {"empty", "", "EOF while parsing a value at line 1 column "},
        {"blank", "  \n ", "EOF while parsing a value at line 2 column "},
        {"not an object", "7", "invalid type: integer `7`, expected struct BlockDetailView at line 1 column "},
        {"duplicate", head + R"("height":1,"height":2,"rewards":)" + REWARDS + R"(,"tickets":[]})",
         "duplicate field `height` at line 1 column "},
        {"no tickets", head + R"("height":1,"rewards":)" + REWARDS + "}", "missing field `tickets` at line 1 column "},
        {"neither rewards nor tickets", head + R"("height":1})", "missing field `rewards` at line 1 column "},
        {"trailing", full_text() + " x", "trailing characters at line 1 column "},
        {"null split", full_text("null"), "invalid type: null, expected a sequence at line 1 column "},
        {"negative height", head + R"("height":-1})", "invalid value: integer `-1`, expected u64 at line 1 column "},
        {"fractional height", head + R"("height":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column "},
        {"wide basis points", full_text(R"([{"address":"aa","basis_points":70000}])"),
         "invalid value: integer `70000`, expected u16 at line 1 column "},
    };
    for (const Case& c : cases) {
        auto read = parse_block_detail(c.text);
        ASSERT_FALSE(read) << c.name;
        // Where the position is not given above, only the message is pinned.
        EXPECT_EQ(read.error().to_string().substr(0, c.message.size()), c.message) << c.name;
    }
}

}  // namespace
}  // namespace ozra::app::explorer

// Envelope lines: golden text of every kind, round trips, and the line and
// reader edge cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/consensus_p2p/line.hpp"
#include "consensus/network.hpp"
#include "json/record.hpp"
#include "consensus/json_forms.hpp"
#include "support/chain_fixture.hpp"

namespace ozra::adapters::consensus_p2p {
namespace {

// Builds the text of a JSON array of n zeros with no spaces, as the encoder writes arrays. The
// comma goes before each element but the first, so n = 0 gives "[]". The count is a parameter so
// that a case can ask for 31 elements and get a hash one element short.
std::string zeros(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]";
}
// Text of a hash whose 32 bytes are zero: 32 digits, 31 commas and two brackets, 65 characters.
// The error columns in the cases that embed it depend on that length.
const std::string ZERO_HASH = zeros(32);

// Value side of a pair with hash_text: the same byte passed to both gives a hash and the JSON text
// it must encode to.
Hash32 hash_of(std::uint8_t b) {
    Hash32 h{};
    h.fill(b);
    return h;
}

// std::to_string widens the byte to an integer, so hash_text(2) reads "[2,2,...,2]" with decimal
// numbers rather than raw characters.
std::string hash_text(std::uint8_t b) {
    std::string out = "[";
    for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(b);
    return out + "]";
}

// Sets only the fields that a hello line always shows here. The listen address, known peers and
// nonce keep their defaults, and the first golden line expects their keys to be left out
// altogether. The protocol version is also the default, which that line pins at 3.
Hello testnet_hello() {
    Hello h;
    h.network_id = "ozra-testnet";
    h.genesis_hash = ozra::testing::chain_fixture().genesis;
    h.height = 7;
    h.tip_hash = hash_of(1);
    return h;
}

// Takes the hash from the same fixture as testnet_hello, so the expected text follows the fixture
// if its genesis changes. The error columns of the positional hello cases are fixed numbers,
// though, and move with the digit count of these bytes.
std::string genesis_text() {
    std::string out = "[";
    for (std::size_t i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(ozra::testing::chain_fixture().genesis[i]);
    return out + "]";
}

// Flattens a decoding result to one string so that a table can hold successes and failures in the
// same column. The decoded value is dropped: an "ok" case shows that a line is accepted, not what
// it was read as.
std::string message_of(const Outcome<Envelope>& decoded) {
    return decoded ? std::string("ok") : decoded.error().chain();
}

// Checks each envelope both ways: encoding must give the golden line byte for byte, and decoding
// that line must give back an equal envelope.
TEST(EnvelopeLine, GoldenLinesOfEveryKind) {
    // The compact_block golden line expects a null sidecar header and no short ids, so this must
    // stay a block whose compact form has neither.
    const auto& block = ozra::testing::chain_fixture().blocks[0];
    // Block and header texts come from the JSON library itself, so the golden lines that use them
    // pin the envelope around a block, not the block's own form.
    const std::string block_json = json::to_json(block);
    const std::string header_json = json::to_json(block.header);
    Hello full = testnet_hello();
    // Holds a real newline, which must come out as the two characters \n inside the string.
    // Written raw it would end the envelope line early.
    full.listen_addr = "a\nb:19444";
    full.known_peers = {"10.0.0.1:19444"};
    // The largest 64-bit value. It must be written and read back with every digit, which a detour
    // through a double would lose.
    full.node_nonce = 18446744073709551615ull;

    struct Case {
        Envelope envelope;
        std::string line;
    };
    const std::vector<Case> cases = {
        {Envelope{testnet_hello()},
         R"({"type":"hello","payload":{"protocol_version":3,"network_id":"ozra-testnet","genesis_hash":)" +
             genesis_text() + R"(,"height":7,"tip_hash":)" + hash_text(1) + "}}\n"},
        {Envelope{full},
         R"({"type":"hello","payload":{"protocol_version":3,"network_id":"ozra-testnet","genesis_hash":)" +
             genesis_text() + R"(,"height":7,"tip_hash":)" + hash_text(1) +
             R"(,"listen_addr":"a\nb:19444","known_peers":["10.0.0.1:19444"],"node_nonce":18446744073709551615}})" +
             "\n"},
        {Envelope{Inventory{}}, "{\"type\":\"inventory\",\"payload\":{\"block_hashes\":[]}}\n"},
        {Envelope{Inventory{{hash_of(2)}}},
         "{\"type\":\"inventory\",\"payload\":{\"block_hashes\":[" + hash_text(2) + "]}}\n"},
        {Envelope{GetBlocks{{hash_of(3), hash_of(0)}, 8}},
         "{\"type\":\"get_blocks\",\"payload\":{\"locator\":[" + hash_text(3) + "," + ZERO_HASH +
             "],\"limit\":8}}\n"},
        {Envelope{Blocks{}}, "{\"type\":\"blocks\",\"payload\":{\"blocks\":[]}}\n"},
        {Envelope{Blocks{{block}}}, "{\"type\":\"blocks\",\"payload\":{\"blocks\":[" + block_json + "]}}\n"},
        {Envelope{CompactBlock::from_block(block)},
         "{\"type\":\"compact_block\",\"payload\":{\"header\":" + header_json + ",\"tickets\":" +
             json::to_json(block.tickets) + ",\"sidecar_header\":null,\"transaction_short_ids\":[]}}\n"},
        {Envelope{GetTransactions{hash_of(4), {0, 18446744073709551615ull}}},
         "{\"type\":\"get_transactions\",\"payload\":{\"block_hash\":" + hash_text(4) +
             ",\"short_ids\":[0,18446744073709551615]}}\n"},
        {Envelope{Transactions{}}, "{\"type\":\"transactions\",\"payload\":{\"transactions\":[]}}\n"},
        {Envelope{Tickets{}}, "{\"type\":\"tickets\",\"payload\":{\"tickets\":[]}}\n"},
        {Envelope{Candidates{}}, "{\"type\":\"candidates\",\"payload\":{\"candidates\":[]}}\n"},
    };
    for (const auto& c : cases) {
        // Only the start of the line goes into the trace: enough to show the type, without
        // printing a whole block on failure.
        SCOPED_TRACE(c.line.substr(0, 60));
        auto line = encode_line(c.envelope);
        ASSERT_TRUE(line) << line.error().chain();
        EXPECT_EQ(*line, c.line);
        auto back = decode_line(*line);
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, c.envelope);
    }
    // The empty batch measures 42 bytes, the start of every batch's budget.
    EXPECT_EQ(encode_line(Envelope{Blocks{}})->size(), 42u);
}

TEST(EnvelopeLine, EveryFixtureBlockRoundTripsAsBlocksAndCompactBlock) {
    for (const auto& block : ozra::testing::chain_fixture().blocks) {
        // Both envelopes are compared as values only, so this covers block contents that the
        // golden lines, built from the first block alone, do not reach.
        for (const Envelope& e : {Envelope{Blocks{{block}}}, Envelope{CompactBlock::from_block(block)}}) {
            auto line = encode_line(e);
            ASSERT_TRUE(line) << line.error().chain();
            auto back = decode_line(*line);
            ASSERT_TRUE(back) << back.error().chain();
            EXPECT_EQ(*back, e);
        }
    }
}

// Pairs each input line with "ok" or the complete error text, column included, so a change in
// wording or in the point where the reader stops shows up here.
TEST(EnvelopeLine, ReadingEdgeCases) {
    const std::string empty_inventory = R"({"type":"inventory","payload":{"block_hashes":[]}})";
    // Left without its closing brace so that a case can append further fields and then close both
    // the payload and the envelope.
    const std::string hello_head = R"({"protocol_version":3,"network_id":"ozra-testnet","genesis_hash":)" +
                                   genesis_text() + R"(,"height":7,"tip_hash":)" + hash_text(1);
    // The same five fields given by position, left without the closing bracket. Closed at once it
    // is accepted, so the last three of the eight may be absent; appending null,[],null,1 makes
    // nine, one too many.
    const std::string hello_array_head = "[3,\"ozra-testnet\"," + genesis_text() + ",7," + hash_text(1);
    // The unknown variant error lists the kinds in this order, so adding or reordering a kind
    // changes this text.
    const std::string variants =
        "one of `hello`, `inventory`, `get_blocks`, `blocks`, `compact_block`, `get_transactions`, "
        "`transactions`, `tickets`, `candidates`";
    struct Case {
        std::string line;
        std::string expected;  // "ok" or the error chain
    };
    // Columns count from 1 and name where reading stopped: in {"type":"inventory"} the missing
    // payload is noticed at the closing brace, column 20. When the payload comes before the type,
    // its shape can only be judged once the type is known, so those errors point at the end of the
    // envelope, while broken syntax is still reported where it occurs. A get_blocks limit of 9
    // parses but fails the range check afterwards, hence no decoding prefix.
    const std::vector<Case> cases = {
        {"\n", "decoding P2P envelope: EOF while parsing a value at line 1 column 0"},
        {empty_inventory + "\n", "ok"},
        {empty_inventory + "\r\n", "ok"},
        {empty_inventory, "ok"},
        {"  " + empty_inventory + " \t\n", "ok"},
        {empty_inventory + "\n\n", "ok"},
        {R"({"payload":{"block_hashes":[]},"type":"inventory"})", "ok"},
        {R"({"x":[1,{"y":null}],"payload":{"block_hashes":[]},"z":1,"type":"inventory","w":"v"})", "ok"},
        {R"(["inventory",{"block_hashes":[]}])", "ok"},
        {R"(["inventory"])", "decoding P2P envelope: invalid length 1, expected adjacently tagged enum Envelope at "
                             "line 1 column 13"},
        {R"(["inventory",{"block_hashes":[]},1])", "decoding P2P envelope: trailing characters at line 1 column 34"},
        {R"([])", "decoding P2P envelope: invalid length 0, expected adjacently tagged enum Envelope at line 1 "
                  "column 2"},
        {empty_inventory + empty_inventory, "decoding P2P envelope: trailing characters at line 1 column 51"},
        {R"("inventory")",
         "decoding P2P envelope: invalid type: string \"inventory\", expected adjacently tagged enum Envelope at "
         "line 1 column 11"},
        {R"({"type":"Inventory","payload":{"block_hashes":[]}})",
         "decoding P2P envelope: unknown variant `Inventory`, expected " + variants + " at line 1 column 19"},
        {R"({"type":"inventory","type":"inventory","payload":{"block_hashes":[]}})",
         "decoding P2P envelope: duplicate field `type` at line 1 column 26"},
        {R"({"type":"inventory","payload":{"block_hashes":[]},"payload":{}})",
         "decoding P2P envelope: duplicate field `payload` at line 1 column 59"},
        {R"({"type":"inventory"})", "decoding P2P envelope: missing field `payload` at line 1 column 20"},
        {R"({"payload":{"block_hashes":[]}})", "decoding P2P envelope: missing field `type` at line 1 column 31"},
        {R"({"type":"inventory","payload":[[]]})",
         "decoding P2P envelope: invalid type: sequence, expected struct variant Envelope::Inventory at line 1 "
         "column 30"},
        {R"({"type":"get_blocks","payload":{"locator":[],"limit":65536}})",
         "decoding P2P envelope: invalid value: integer `65536`, expected u16 at line 1 column 58"},
        {R"({"type":"get_blocks","payload":{"locator":[)" + ZERO_HASH + R"(],"limit":9}})",
         "block request exceeds range limits"},
        {R"({"type":"inventory","payload":{"block_hashes":[)" + zeros(31) + "]}}",
         "decoding P2P envelope: invalid length 31, expected an array of length 32 at line 1 column 110"},
        {R"({"type":"get_transactions","payload":{"block_hash":)" + ZERO_HASH +
             R"(,"short_ids":[18446744073709551615]}})",
         "ok"},
        {R"({"type":"get_transactions","payload":{"block_hash":)" + ZERO_HASH +
             R"(,"short_ids":[18446744073709551616]}})",
         "decoding P2P envelope: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 150"},
        // A newer peer's extension is skipped.
        {R"({"type":"hello","payload":)" + hello_head + R"(,"future":{"a":[1]}}})", "ok"},
        {R"({"type":"hello","payload":)" + hello_head + R"(,"node_nonce":null}})", "ok"},
        {R"({"type":"hello","payload":)" + hello_array_head + "]}", "ok"},
        {R"({"type":"hello","payload":[3,"ozra-testnet"]})",
         "decoding P2P envelope: invalid length 2, expected struct Hello with 8 elements at line 1 column 44"},
        {R"({"type":"hello","payload":)" + hello_array_head + R"(,null,[],null,1]})",
         "decoding P2P envelope: trailing characters at line 1 column 239"},
        // Payload first: too many positional elements count as with a buffered payload.
        {R"({"payload":)" + hello_array_head + R"(,null,[],null,1],"type":"hello"})",
         "decoding P2P envelope: invalid length 9, expected 8 elements in sequence at line 1 column 241"},
        {R"({"payload":{"block_hashes":[1]},"type":"inventory"})",
         "decoding P2P envelope: invalid type: integer `1`, expected an array of length 32 at line 1 column 51"},
        {R"({"payload":[0,0,0],"type":"inventory"})",
         "decoding P2P envelope: invalid type: sequence, expected struct variant Envelope::Inventory at line 1 "
         "column 38"},
        {R"({"payload":[0,0,"type":"inventory"})", "decoding P2P envelope: expected `,` or `]` at line 1 column 23"},
        {R"({"type":5,"payload":{}})",
         "decoding P2P envelope: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        EXPECT_EQ(message_of(decode_line(c.line)), c.expected);
    }
}

TEST(EnvelopeLine, LineLengthLimits) {
    const std::string head = R"({"type":"inventory","payload":{"block_hashes":[]}})";
    // Pads with spaces after the closing brace, which the reader accepts, so only the length
    // varies. The total includes the newline and must be at least head.size() + 1, since the
    // unsigned subtraction would wrap below that.
    auto padded = [&](std::size_t total) {
        std::string line = head;
        line.append(total - head.size() - 1, ' ');
        return line + "\n";
    };
    // The limit is inclusive and counts the newline: a line of exactly P2P_LINE_LIMIT bytes passes
    // and one more byte is refused.
    EXPECT_EQ(message_of(decode_line(padded(P2P_LINE_LIMIT))), "ok");
    EXPECT_EQ(message_of(decode_line(padded(P2P_LINE_LIMIT + 1))), "P2P line is empty or oversized");
    // A line of no bytes is refused by the length check, whereas a lone newline gets as far as the
    // JSON parser and fails there.
    EXPECT_EQ(message_of(decode_line("")), "P2P line is empty or oversized");

    // A blocks envelope whose text is exactly one byte short of the limit: the
    // padding lives in a string inside the first block's header network id.
    consensus::HeartbeatBlock block = ozra::testing::chain_fixture().blocks[0];
    // Length of the JSON text alone, without the newline that encode_line appends.
    const std::size_t base = encode_line(Envelope{Blocks{{block}}})->size() - 1;
    // Each x adds exactly one byte, as it needs no escaping. With a limit of 10,000 and a base of
    // 1,000, for example, 8,999 are added: the text is 9,999 bytes and the newline makes 10,000.
    block.header.network.append(P2P_LINE_LIMIT - 1 - base, 'x');
    auto line = encode_line(Envelope{Blocks{{block}}});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), P2P_LINE_LIMIT);
    // One byte more takes the line past the limit, and the encoder must return an error instead of
    // a line that decode_line would refuse.
    block.header.network += 'x';
    auto over = encode_line(Envelope{Blocks{{block}}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().chain(), "P2P envelope exceeds wire byte limit");

    // A limit of zero is refused when writing, with the message the reader gives for 9. Together
    // with the golden line that uses 8, this pins both ends of the range.
    auto refused = encode_line(Envelope{GetBlocks{{hash_of(0)}, 0}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "block request exceeds range limits");
}

}  // namespace
}  // namespace ozra::adapters::consensus_p2p

// JSON forms of the consensus records: golden texts written byte for byte,
// round trips in both reading modes, and the table of reader errors.

#include <gtest/gtest.h>

#include "consensus/json_forms.hpp"
#include "json/json.hpp"
#include "support/filled.hpp"

namespace ozra::consensus::json_test {
namespace {

using ozra::test::filled;

// A JSON array of `count` copies of the integer v, assembled by hand.
std::string arr(int v, int count = 32) {
    // With the default 32 copies of a one-digit v the text is 65 characters long: two brackets, 32
    // digits and 31 commas. The replacements and column sums further down rely on that length; 31
    // copies give 63 characters and 33 give 67.
    std::string s = "[";
    for (int i = 0; i < count; ++i) {
        if (i) s += ',';
        s += std::to_string(v);
    }
    return s + "]";
}

// Checks the writer against the expected text, then reads that text back twice: straight from the
// characters, and through a buffered json value. Both readings must equal the original value, so
// the two reading paths cannot drift apart unnoticed. A failed ASSERT leaves only this helper; the
// calling test goes on with its next line.
template <class T>
void expect_round_trip(const T& value, const std::string& expected_text) {
    const std::string text = json::to_json(value);
    EXPECT_EQ(text, expected_text);
    auto from_text = json::parse<T>(text);
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    EXPECT_EQ(*from_text, value);
    auto buffered = json::parse_value(text);
    ASSERT_TRUE(buffered);
    auto from_buffer = json::parse<T>(*buffered);
    ASSERT_TRUE(from_buffer) << from_buffer.error().to_string();
    EXPECT_EQ(*from_buffer, value);
}

// A header with just the fields whose members are written in the twelve-member form. The byte
// arrays are filled with different values, 1 to 6, so two members swapped by the writer or the
// reader would show up. The candidate hash, extranonce, block version and reward split keep their
// defaults.
HeartbeatHeader header12() {
    HeartbeatHeader h;
    h.protocol_version = 3;
    h.network = "ozra-testnet";
    h.height = 5;
    h.parent = filled(1);
    h.timestamp = 1700000000;
    h.target = filled(2);
    h.nonce = 42;
    h.miner_public_key = filled(3);
    h.tickets_root = filled(4);
    h.post_state_root = filled(5);
    h.payout_commitment = filled(6);
    return h;
}

// The tail is pasted in before the closing brace, so a non-empty one has to start with its own
// comma. The candidate hash is left unset in header12() and still appears, as null.
std::string header12_text(const std::string& tail = "") {
    return R"({"protocol_version":3,"network":"ozra-testnet","height":5,"parent":)" + arr(1) +
           R"(,"timestamp":1700000000,"target":)" + arr(2) + R"(,"nonce":42,"miner_public_key":)" + arr(3) +
           R"(,"tickets_root":)" + arr(4) + R"(,"candidate_hash":null,"post_state_root":)" + arr(5) +
           R"(,"payout_commitment":)" + arr(6) + tail + "}";
}

// A scheme 0 key condition spent by a key witness, the one pairing here that is written in the
// short form, with public_key and signature directly in the input.
Input key_input() {
    return Input{OutPoint{filled(7), 1}, Condition{KeyRef{0, filled(8)}}, Witness{Witness::Key{{1, 2, 3}}}};
}
std::string key_input_text() {
    return R"({"previous_output":{"transaction_id":)" + arr(7) + R"(,"output_index":1},"public_key":)" + arr(8) +
           R"(,"signature":[1,2,3]})";
}

// Differs from key_input() only in the scheme number, yet that is enough to move the text to the
// longer condition and witness form, since the short form has no place for a scheme.
Input scheme1_input() {
    Input in = key_input();
    in.condition.value = KeyRef{1, filled(8)};
    return in;
}
std::string scheme1_input_text() {
    return R"({"previous_output":{"transaction_id":)" + arr(7) +
           R"(,"output_index":1},"condition":{"key":{"scheme":1,"public_key":)" + arr(8) +
           R"(}},"witness":{"key":{"signature":[1,2,3]}}})";
}

// The witness signature is empty on purpose: it must come out as [] and not vanish. Inside the
// condition the key references carry their scheme even when it is 0.
Input htlc_claim_input() {
    HtlcCondition c{filled(9), KeyRef{0, filled(1)}, KeyRef{0, filled(2)}, 100};
    return Input{OutPoint{filled(7), 0}, Condition{c}, Witness{Witness::HtlcClaim{filled(3), {}}}};
}
std::string htlc_claim_input_text() {
    return R"({"previous_output":{"transaction_id":)" + arr(7) + R"(,"output_index":0},"condition":{"htlc":{"payment_hash":)" +
           arr(9) + R"(,"recipient":{"scheme":0,"public_key":)" + arr(1) + R"(},"refund":{"scheme":0,"public_key":)" +
           arr(2) + R"(},"timeout_height":100}},"witness":{"htlc_claim":{"preimage":)" + arr(3) + R"(,"signature":[]}}})";
}

// Pairs a key condition with a refund witness. The JSON layer does not judge whether the two fit
// together; it has to carry them unchanged, and the witness kind alone rules out the short form
// although the scheme is 0.
Input key_refund_input() {
    Input in = key_input();
    in.witness.value = Witness::HtlcRefund{{4}};
    return in;
}
std::string key_refund_input_text() {
    return R"({"previous_output":{"transaction_id":)" + arr(7) +
           R"(,"output_index":1},"condition":{"key":{"scheme":0,"public_key":)" + arr(8) +
           R"(}},"witness":{"htlc_refund":{"signature":[4]}}})";
}

TicketTransaction ticket_without_change() {
    TicketTransaction t;
    t.version = 3;
    t.inputs = {TicketInput{OutPoint{filled(1), 0}, filled(2), {9}}};
    t.budget = 100;
    t.duration = 10;
    t.mining_public_key = filled(3);
    t.lottery_seed = filled(4);
    return t;
}
// The change argument is raw JSON and goes in as it stands, so a caller passes a whole object or
// leaves the default null for a ticket without change.
std::string ticket_without_change_text(const std::string& change = "null") {
    return R"({"version":3,"inputs":[{"previous_output":{"transaction_id":)" + arr(1) +
           R"(,"output_index":0},"public_key":)" + arr(2) + R"(,"signature":[9]}],"budget":100,"duration":10,)" +
           R"("mining_public_key":)" + arr(3) + R"(,"lottery_seed":)" + arr(4) + R"(,"change":)" + change + "}";
}

TEST(ConsensusJson, HeaderBelowStratumHasTwelveMembers) {
    expect_round_trip(header12(), header12_text());
    HeartbeatHeader h = header12();
    h.extranonce = 7;
    expect_round_trip(h, header12_text(R"(,"extranonce":7)"));
    // Set after extranonce but expected before it: the order of members in the text is fixed by
    // the record, not by the order of assignment. 0x20000000 is written in decimal as 536870912.
    h.block_version = 0x20000000;
    h.reward_split = {RewardShare{filled(1), 500}, RewardShare{filled(2), 9500}};
    expect_round_trip(h, header12_text(R"(,"block_version":536870912,"extranonce":7,"reward_split":[{"address":)" +
                                       arr(1) + R"(,"basis_points":500},{"address":)" + arr(2) +
                                       R"(,"basis_points":9500}])"));
    h = header12();
    h.parent.reset();
    // An optional hash that is present but made of zero bytes is written as an array of zeros, so
    // it stays distinct from an absent one, which is null.
    h.candidate_hash = filled(0);
    std::string text = header12_text();
    // The count covers the 9 characters of the quoted name with its colon plus the 65 of the
    // array. The other replacement removes 21 characters: 17 for name and colon, 4 for null.
    text.replace(text.find(R"("parent":)" + arr(1)), 9 + 65, R"("parent":null)");
    text.replace(text.find(R"("candidate_hash":null)"), 21, R"("candidate_hash":)" + arr(0));
    expect_round_trip(h, text);
}

TEST(ConsensusJson, InputsTakeTheKeyFormOnlyForSchemeZeroKeySpends) {
    expect_round_trip(key_input(), key_input_text());
    expect_round_trip(scheme1_input(), scheme1_input_text());
    expect_round_trip(htlc_claim_input(), htlc_claim_input_text());
    expect_round_trip(key_refund_input(), key_refund_input_text());

    // The condition form of a plain key spend reads as the key form and is
    // written back in it.
    const std::string condition_form = R"({"previous_output":{"transaction_id":)" + arr(7) +
                                       R"(,"output_index":1},"condition":{"key":{"scheme":0,"public_key":)" + arr(8) +
                                       R"(}},"witness":{"key":{"signature":[1,2,3]}}})";
    auto in = json::parse<Input>(condition_form);
    ASSERT_TRUE(in) << in.error().to_string();
    EXPECT_EQ(*in, key_input());
    // Reading normalises the input: the longer form that was parsed is not remembered, so writing
    // it again gives the short text.
    EXPECT_EQ(json::to_json(*in), key_input_text());

    // Witness payload members in another order, and as an array.
    const std::string claim_ok = R"({"previous_output":[)" + arr(7) + R"(,0],"condition":{"htlc":[)" + arr(9) +
                                 R"(,[0,)" + arr(1) + R"(],{"public_key":)" + arr(2) +
                                 R"(,"scheme":0,"unknown":1},100]},"witness":{"htlc_claim":{"signature":[],"preimage":)" +
                                 arr(3) + "}}}";
    // Records are also accepted as arrays in member order, here for the outpoint, the condition
    // and the recipient key. The refund key stays an object with its members swapped, and its
    // unknown member is skipped.
    auto claim = json::parse<Input>(claim_ok);
    ASSERT_TRUE(claim) << claim.error().to_string();
    EXPECT_EQ(*claim, htlc_claim_input());
}

TEST(ConsensusJson, TransactionsAndTickets) {
    Transaction tx{3, {key_input(), scheme1_input()}, {Output{filled(5), 1000}}};
    expect_round_trip(tx, R"({"version":3,"inputs":[)" + key_input_text() + "," + scheme1_input_text() +
                              R"(],"outputs":[{"owner":)" + arr(5) + R"(,"value":1000}]})");
    expect_round_trip(Transaction{3, {}, {}}, R"({"version":3,"inputs":[],"outputs":[]})");

    expect_round_trip(ticket_without_change(), ticket_without_change_text());
    TicketTransaction with_change = ticket_without_change();
    // The largest 64-bit value must keep all its digits in both directions; a detour through
    // floating point would round it.
    with_change.change = Output{filled(6), 18446744073709551615ULL};
    expect_round_trip(with_change,
                      ticket_without_change_text(R"({"owner":)" + arr(6) + R"(,"value":18446744073709551615})"));
    std::string no_change_member = ticket_without_change_text();
    // Takes out the comma, name, colon and null, 14 characters in all. A missing change member
    // reads the same as an explicit null.
    no_change_member.erase(no_change_member.find(R"(,"change":null)"), 14);
    EXPECT_EQ(*json::parse<TicketTransaction>(no_change_member), ticket_without_change());
}

TEST(ConsensusJson, BlocksSidecarsAndListMembers) {
    CandidateHeader ch{3, filled(1), 9, filled(2), filled(3), UINT64_MAX, filled(4), filled(5), {}};
    const std::string ch_text = R"({"version":3,"lottery_heartbeat":)" + arr(1) + R"(,"lottery_height":9,"parent_anchor":)" +
                                arr(2) + R"(,"ticket_id":)" + arr(3) + R"(,"slot":18446744073709551615,"lottery_output":)" +
                                arr(4) + R"(,"transactions_root":)" + arr(5) + R"(,"signature":[]})";
    expect_round_trip(ch, ch_text);
    // The one transaction spends through the HTLC form and has no outputs, so the nested text
    // covers the long input form and an empty list inside a sidecar.
    Sidecar sidecar{ch, {Transaction{3, {htlc_claim_input()}, {}}}};
    const std::string sidecar_text = R"({"header":)" + ch_text + R"(,"transactions":[{"version":3,"inputs":[)" +
                                     htlc_claim_input_text() + R"(],"outputs":[]}]})";
    expect_round_trip(sidecar, sidecar_text);

    HeartbeatBlock block{header12(), {ticket_without_change()}, sidecar};
    const std::string block_text = R"({"header":)" + header12_text() + R"(,"tickets":[)" + ticket_without_change_text() +
                                   R"(],"sidecar":)" + sidecar_text + "}";
    expect_round_trip(block, block_text);
    HeartbeatBlock bare{header12(), {}, std::nullopt};
    expect_round_trip(bare, R"({"header":)" + header12_text() + R"(,"tickets":[],"sidecar":null})");
    // Members may come in either order, and a missing sidecar reads as none, although the writer
    // spells it out as null.
    EXPECT_EQ(*json::parse<HeartbeatBlock>(R"({"tickets":[],"header":)" + header12_text() + "}"), bare);

    // The records' own members, as the P2P layer and the stores call them.
    std::string serialized;
    block.serialize(serialized);
    EXPECT_EQ(serialized, block_text);
    // The text around the block shows that deserialize takes one value from the reader and does
    // not insist on the end of the text: the comma left behind is not an error.
    const std::string padded = " " + block_text + " ,";
    json::Reader reader(padded);
    auto read_back = HeartbeatBlock::deserialize(reader);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, block);
    // The missing field is noticed only when the object closes, so column 14 is the closing brace.
    json::Reader bad(R"({"tickets":[]})");
    EXPECT_EQ(HeartbeatBlock::deserialize(bad).error().to_string(), "missing field `header` at line 1 column 14");

    std::string out;
    json::Writer w(out);
    w.begin_object();
    // These helpers each add one named list to an object the caller has already opened and must
    // close. Empty lists are written as [] and not left out.
    write_transactions_member(w, {});
    write_tickets_member(w, {ticket_without_change()});
    write_candidates_member(w, {});
    w.end_object();
    EXPECT_EQ(out, R"({"transactions":[],"tickets":[)" + ticket_without_change_text() + R"(],"candidates":[]})");
}

struct ErrorCase {
    std::string what;
    std::string text;
    std::string message;
    std::size_t column;           // line 1; 0 when the text is not well-formed JSON
    std::string buffered = "=";   // the message when reading a buffered value; "=" for the same
};

// Runs each faulty text through both reading modes. Reading characters gives a message with line
// and column. A buffered value has no place in a text, so its to_string() is compared with the
// bare message. The wording can differ too: a list that is too long stops the first mode at the
// extra element, while the second already knows the full count.
template <class T>
void check_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        auto r = json::parse<T>(c.text);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
        EXPECT_EQ(r.error().line(), 1u) << c.what;
        EXPECT_EQ(r.error().column(), c.column) << c.what;
        auto buffered = json::parse_value(c.text);
        if (!buffered) continue;  // a syntax error, the same for both modes
        auto b = json::parse<T>(*buffered);
        ASSERT_FALSE(b) << c.what;
        EXPECT_EQ(b.error().to_string(), c.buffered == "=" ? c.message : c.buffered) << c.what;
    }
}

// Checks acceptance only, in both modes. What was read is not compared, so a text whose values
// matter needs its own expectation.
template <class T>
void check_reads(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        auto r = json::parse<T>(text);
        EXPECT_TRUE(r) << text << ": " << r.error().to_string();
        auto b = json::parse<T>(*json::parse_value(text));
        EXPECT_TRUE(b) << text << ": " << b.error().to_string();
    }
}

const std::string H = arr(0);  // 65 characters

TEST(ConsensusJson, ReaderErrorTable) {
    // Outputs and outpoints: C2, C3, C5.
    check_errors<Output>({
        {"value above u64", R"({"owner":)" + H + R"(,"value":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64", 103},
        {"array too short", "[" + H + "]", "invalid length 1, expected struct Output with 2 elements", 67},
        {"array too long", "[" + H + ",5,6]", "trailing characters", 70, "invalid length 3, expected 2 elements in sequence"},
        {"missing value", R"({"owner":)" + H + "}", "missing field `value`", 75},
        {"string", R"("x")", "invalid type: string \"x\", expected struct Output", 3},
        {"owner of 31", R"({"owner":)" + arr(0, 31) + "}", "invalid length 31, expected an array of length 32", 72},
        {"owner of 33", R"({"owner":)" + arr(0, 33) + "}", "trailing characters", 75,
         "invalid length 33, expected 32 elements in sequence"},
        {"owner byte 256", R"({"owner":[256]})", "invalid value: integer `256`, expected u8", 13},
        {"owner null", R"({"owner":null,"value":1})", "invalid type: null, expected an array of length 32", 13},
    });
    check_errors<OutPoint>({
        {"index above u32", R"({"transaction_id":)" + H + R"(,"output_index":4294967296})",
         "invalid value: integer `4294967296`, expected u32", 109},
    });
    // The array form has the same order as the members, owner then value. In the object form the
    // order is free and the unknown owner_ is skipped with all it holds; a name must match in
    // full.
    check_reads<Output>({"[" + H + ",5]", R"({"value":0,"owner":)" + H + R"(,"owner_":{"x":[]}})"});

    // Transactions.
    check_errors<Transaction>({
        {"version -1", R"({"version":-1,"inputs":[],"outputs":[]})", "invalid value: integer `-1`, expected u16", 13},
        {"version twice", R"({"version":3,"version":3,"inputs":[],"outputs":[]})", "duplicate field `version`", 22},
        {"no inputs, no outputs", R"({"version":3})", "missing field `inputs`", 13},
        {"Inputs in capitals", R"({"version":3,"Inputs":[],"outputs":[]})", "missing field `inputs`", 38},
        {"null inputs", R"({"version":3,"inputs":null,"outputs":[]})", "invalid type: null, expected a sequence", 26},
        {"array of two", "[3,[]]", "invalid length 2, expected struct Transaction with 3 elements", 6},
        {"array of four", "[3,[],[],1]", "trailing characters", 10, "invalid length 4, expected 3 elements in sequence"},
        {"not a record", "true", "invalid type: boolean `true`, expected struct Transaction", 4},
    });
    // Names are case-sensitive, so Version is an unknown member beside version and not a duplicate
    // of it.
    check_reads<Transaction>({R"({"Version":3,"version":3,"inputs":[],"outputs":[],"hash":[[1],{"a":null}]})",
                              "[3,[],[]]"});

    // Inputs: every fault gives the one untagged message, placed after the
    // input's list.
    const std::string untagged = "data did not match any variant of untagged enum InputJson";
    // Has no opening brace, because each case adds its own; the brace at its end closes only the
    // outpoint.
    const std::string outpoint = R"("previous_output":{"transaction_id":)" + H + R"(,"output_index":0})";
    // Ends with the closing brace of the input, unlike outpoint. The cases that append another
    // member first cut off that last character.
    const std::string key_members = outpoint + R"(,"public_key":)" + H + R"(,"signature":[]})";
    // The faults range from an unknown memo member, through both forms mixed in one input and a
    // condition with two variants, to values that are no object. An input is stricter than the
    // other records here, which skip unknown members.
    const std::vector<std::string> bad_inputs = {
        "{" + key_members.substr(0, key_members.size() - 1) + R"(,"memo":1})",
        "{" + key_members.substr(0, key_members.size() - 1) + R"(,"condition":{"key":{"scheme":0,"public_key":)" + H +
            R"(}},"witness":{"key":{"signature":[]}}})",
        "{" + outpoint + R"(,"public_key":)" + arr(0, 31) + R"(,"signature":[]})",
        "{" + outpoint + R"(,"condition":{"key":{"scheme":0,"public_key":)" + H +
            R"(},"htlc":{}},"witness":{"key":{"signature":[]}}})",
        "{" + outpoint + R"(,"condition":"key","witness":{"key":{"signature":[]}}})",
        "{" + outpoint + R"(,"condition":{"key":{"scheme":0,"public_key":)" + H + R"(}},"witness":"key"})",
        R"({"previous_output":{"transaction_id":)" + arr(0, 33) + R"(,"output_index":0},"public_key":)" + H +
            R"(,"signature":[]})",
        "[]",
        "null",
    };
    std::vector<ErrorCase> input_cases;
    for (const auto& input : bad_inputs) {
        const std::string text = R"({"version":3,"inputs":[)" + input + R"(],"outputs":[]})";
        // The text before the input is 23 characters long, so the expected column is the one right
        // after the input, where the bracket closes the list.
        input_cases.push_back({input, text, untagged, 23 + input.size() + 1});
    }
    const std::string two = R"({"version":3,"inputs":[)" + bad_inputs[0] + ", " + "{" + key_members + R"(],"outputs":[]})";
    // With another input behind it the error lands two columns past the faulty one, on the space
    // after the comma.
    input_cases.push_back({"not the last input", two, untagged, 23 + bad_inputs[0].size() + 2});
    // A syntax error keeps its own message and is not folded into the untagged one. The column is
    // the brace found where a value should stand: 23 characters of prefix, 19 for the opening
    // brace and name, then 1.
    const std::string broken = R"({"version":3,"inputs":[{"previous_output":}],"outputs":[]})";
    input_cases.push_back({"not well-formed", broken, "expected value", 43});
    check_errors<Transaction>(input_cases);

    // Tickets.
    const std::string ticket = ticket_without_change_text();
    // This is an index from 0, while columns count from 1. Element n of the array stands at column
    // id_at + 2n, so the 33rd, the first one too many, is at id_at + 66. The shorter array is 63
    // characters long and is reported at its closing bracket, id_at + 63.
    const std::size_t id_at = ticket.find(arr(1));
    std::string id33 = ticket;
    id33.replace(id_at, 65, arr(1, 33));
    std::string id31 = ticket;
    id31.replace(id_at, 65, arr(1, 31));
    std::string budget = ticket;
    // A whole number with a decimal point is still a floating point token, and an integer field
    // refuses it.
    budget.replace(budget.find(R"("budget":100)"), 12, R"("budget":1.0)");
    // The array form cannot drop the optional change: six elements are too few, while the same
    // list with a final null is accepted below.
    const std::string six = "[3,[]," + std::string("100,10,") + H + "," + H + "]";
    check_errors<TicketTransaction>({
        {"id of 33", id33, "trailing characters", id_at + 66, "invalid length 33, expected 32 elements in sequence"},
        {"id of 31", id31, "invalid length 31, expected an array of length 32", id_at + 63},
        {"budget 1.0", budget, "invalid type: floating point `1.0`, expected u64", budget.find("1.0") + 3},
        {"array of six", six, "invalid length 6, expected struct TicketTransaction with 7 elements", six.size()},
    });
    check_reads<TicketTransaction>({"[3,[],100,10," + H + "," + H + ",null]"});
}

TEST(ConsensusJson, HeaderAndBlockErrorTable) {
    const std::string full = header12_text();
    // Returns the full header text without one member, which must be present. The scan starts
    // after the member's colon and counts square brackets, so commas inside a byte array do not
    // end it; the first comma or closing brace at depth 0 does. The comma before the member is
    // erased with it, which keeps the rest well-formed.
    auto without = [&](std::string_view member) {
        std::string t = full;
        const std::size_t at = t.find("\"" + std::string(member) + "\":");
        std::size_t end = at;
        int depth = 0;
        for (end = t.find(':', at) + 1; end < t.size(); ++end) {
            if (t[end] == '[') ++depth;
            if (t[end] == ']') --depth;
            if (depth == 0 && (t[end] == ',' || t[end] == '}')) break;
        }
        t.erase(at > 0 && t[at - 1] == ',' ? at - 1 : at, end - at + (t[at - 1] == ',' ? 1 : 0));
        return t;
    };
    // Drops the closing brace so that the cases can append members. Their columns are counted from
    // here: a second nonce is reported after its quoted name, 8 characters on, comma included.
    const std::string tail = full.substr(0, full.size() - 1);
    std::string target31 = full;
    target31.replace(target31.find(arr(2)), 65, arr(2, 31));
    std::string no_height = without("height");
    // With two members gone, the error names height, the earlier of them in the record.
    std::string no_height_nonce = no_height;
    no_height_nonce.erase(no_height_nonce.find(R"(,"nonce":42)"), 11);
    std::string nonce_case = full;
    nonce_case.replace(nonce_case.find(R"("nonce":42)"), 10, R"("Nonce":42)");
    // Twelve elements suffice although the record has fifteen, because the last three have
    // defaults. Eleven leave out payout_commitment, which has none, and the message then gives the
    // full count.
    std::string array12 = "[3,\"ozra-testnet\",5,null,0," + H + ",0," + H + "," + H + ",null," + H + "," + H + "]";
    std::string array11 = "[3,\"ozra-testnet\",5,null,0," + H + ",0," + H + "," + H + ",null," + H + "]";
    check_errors<HeartbeatHeader>({
        {"no height, no nonce", no_height_nonce, "missing field `height`", no_height_nonce.size()},
        {"nonce twice", tail + R"(,"nonce":42})", "duplicate field `nonce`", tail.size() + 8},
        {"Nonce", nonce_case, "missing field `nonce`", nonce_case.size()},
        {"reward_split null", tail + R"(,"reward_split":null})", "invalid type: null, expected a sequence",
         tail.size() + 20},
        {"block_version null", tail + R"(,"block_version":null})", "invalid type: null, expected u32", tail.size() + 21},
        {"target of 31", target31, "invalid length 31, expected an array of length 32",
         target31.find(arr(2, 31)) + 63},
        {"basis points 65536", tail + R"(,"reward_split":[{"address":)" + H + R"(,"basis_points":65536}]})",
         "invalid value: integer `65536`, expected u16", tail.size() + 16 + 12 + 65 + 16 + 5},
        {"array of 11", array11, "invalid length 11, expected struct HeartbeatHeader with 15 elements", array11.size()},
    });
    check_reads<HeartbeatHeader>({array12, tail + R"(,"hash":{"a":[1,2,{}]},"reward_split":[]})"});
    auto h = json::parse<HeartbeatHeader>(array12);
    EXPECT_EQ(h->block_version, 0u);
    EXPECT_TRUE(h->reward_split.empty());
    // Default values given explicitly are not written back, so this text of fourteen members
    // returns to the twelve-member form.
    auto empty_split = json::parse<HeartbeatHeader>(tail + R"(,"reward_split":[],"block_version":0})");
    ASSERT_TRUE(empty_split);
    EXPECT_EQ(json::to_json(*empty_split), full);
    auto no_parent = json::parse<HeartbeatHeader>(without("parent"));
    ASSERT_TRUE(no_parent) << no_parent.error().to_string();
    EXPECT_FALSE(no_parent->parent);

    const std::string header = R"({"header":)" + full;
    check_errors<HeartbeatBlock>({
        {"no tickets", header + "}", "missing field `tickets`", header.size() + 1},
        {"array of two", "[" + full + ",[]]", "invalid length 2, expected struct HeartbeatBlock with 3 elements",
         full.size() + 5},
    });
    check_errors<CandidateHeader>({
        {"array of none", "[]", "invalid length 0, expected struct CandidateHeader with 9 elements", 2},
    });
    check_errors<Sidecar>({
        {"object", "{}", "missing field `header`", 2},
    });
}

TEST(ConsensusJson, SubmissionReaderRecordsThePath) {
    // Returns path and message joined by a bar, for a reader told to track the path. Either the
    // read or the finish has to fail, or the helper itself reports a failure.
    auto path_of = [](const std::string& text) {
        json::Reader r(text, json::ReaderOptions{.track_path = true});
        Transaction tx;
        EXPECT_FALSE(json::read(r, tx) && r.finish()) << text;
        return r.error().path() + " | " + r.error().message();
    };
    EXPECT_EQ(path_of(R"({"version":3,"inputs":[],"outputs":[{"owner":)" + H + R"(,"value":-5}]})"),
              "outputs[0].value | invalid value: integer `-5`, expected u64");
    // Indexes count from 0, so this is the second input. The path stops at the input and does not
    // go on to previous_output, as the error belongs to the input as a whole.
    EXPECT_EQ(path_of(R"({"version":3,"inputs":[)" + key_input_text() + R"(,{"previous_output":7}],"outputs":[]})"),
              "inputs[1] | data did not match any variant of untagged enum InputJson");
    // A fault in the outermost object has an empty path, hence the text that begins with the space
    // before the bar.
    EXPECT_EQ(path_of(R"({"version":3,"outputs":[]})"), " | missing field `inputs`");
}

TEST(ConsensusJson, NestingBudgetOf128) {
    const std::string prefix = R"({"version":3,"inputs":[],"outputs":[],"x":)";
    // Gives n opening brackets followed by n closing ones, so nested(2) is [[]]. The enclosing
    // object adds one level: 126 brackets make 127 levels and pass, 127 make 128 and fail.
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(json::parse<Transaction>(prefix + nested(126) + "}"));
    auto deep = json::parse<Transaction>(prefix + nested(127) + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
    // A block object holding an unknown member: 127 levels are read (and
    // the block then misses its header), 128 are refused.
    EXPECT_EQ(json::parse<HeartbeatBlock>(R"({"x":)" + nested(126) + "}").error().message(), "missing field `header`");
    // The column is that of the bracket that goes too deep: 5 characters up to the colon, then the
    // 127th bracket.
    EXPECT_EQ(json::parse<HeartbeatBlock>(R"({"x":)" + nested(127) + "}").error().to_string(),
              "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace ozra::consensus::json_test

/*
 * Checks that headers, block bodies and sidecars are accepted or refused by the right rule, and
 * that an input breaking two rules gets the error of the one tested first. Cases start from a
 * valid base, such as a plain header, the fixture or a built block, then change it and compare the
 * exact error. The builders sort tickets and transactions by id and fill in matching roots, so a
 * test has to disturb order or root after building. Tests that depend on the activation height or
 * network id select the mainnet first.
 */
#include "consensus/header_checks.hpp"

#include "consensus/difficulty.hpp"
#include "consensus/encoding/golden.hpp"
#include "support/network_select.hpp"
#include "consensus/hashing.hpp"

namespace ozra::consensus::encoding_test {
namespace {

constexpr std::uint64_t ACTIVATION = 49'700;  // mainnet

ConsensusError err(const char* message) { return ConsensusError::invalid(message); }

// Keeps the shares in the order given and neither sorts nor validates them, so a case can build a
// descending, duplicate or oversized split on purpose.
std::vector<RewardShare> shares(std::initializer_list<std::pair<std::uint8_t, std::uint16_t>> list) {
    std::vector<RewardShare> out;
    for (auto [address, bp] : list) out.push_back(RewardShare{filled(address), bp});
    return out;
}

TEST(HeaderEncodingCheck, RulesInOrder) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    HeartbeatHeader below;
    below.height = ACTIVATION - 1;
    below.parent = filled(1);
    HeartbeatHeader at = below;
    at.height = ACTIVATION;

    struct Case {
        const char* what;
        HeartbeatHeader header;
        std::optional<ConsensusError> error;
    };
    std::vector<Case> cases;
    // The header is taken by value, so each change edits its own copy and the shared below and at
    // headers stay as they were for the next case.
    const auto add = [&](const char* what, HeartbeatHeader h, auto change, std::optional<ConsensusError> e) {
        change(h);
        cases.push_back({what, std::move(h), e});
    };
    const auto nothing = [](HeartbeatHeader&) {};
    const auto early = err("Stratum header fields before activation");
    const auto wide = err("header field does not fit the Stratum header");
    const auto split = err("invalid reward split");

    add("plain header below activation", below, nothing, std::nullopt);
    add("below: block version", below, [](auto& h) { h.block_version = 1; }, early);
    add("below: extranonce", below, [](auto& h) { h.extranonce = 1; }, early);
    add("below: one share", below, [](auto& h) { h.reward_split = shares({{1, 1}}); }, early);
    // Below activation the canonical bytes hold time and nonce in eight bytes each, so the 32-bit
    // limits and the need for a parent start only at activation.
    add("below: no parent and a wide nonce are not checked", below,
        [](auto& h) { h.parent.reset(); h.nonce = MAX_U64; h.timestamp = MAX_U64; }, std::nullopt);
    add("at: Stratum fields allowed", at,
        [](auto& h) { h.block_version = 7; h.extranonce = 1; h.reward_split = shares({{1, 1}}); }, std::nullopt);
    add("at: no parent", at, [](auto& h) { h.parent.reset(); }, wide);
    add("at: timestamp 2^32", at, [](auto& h) { h.timestamp = std::uint64_t{1} << 32; }, wide);
    add("at: nonce 2^32", at, [](auto& h) { h.nonce = std::uint64_t{1} << 32; }, wide);
    add("at: both 2^32 - 1", at, [](auto& h) { h.timestamp = h.nonce = 0xffffffffULL; }, std::nullopt);
    // Breaks two rules at once, a missing parent and a share of zero basis points; the fit error
    // shows which is tested first.
    add("at: fit checked before the split", at,
        [](auto& h) { h.parent.reset(); h.reward_split = shares({{1, 0}}); }, wide);
    add("split: 65 shares", at,
        [](auto& h) {
            // Addresses ascend from 1 to 65 and the shares add up to only 65 basis points, so the
            // count is the one rule this split breaks.
            for (int i = 0; i < 65; ++i) h.reward_split.push_back(RewardShare{filled(static_cast<std::uint8_t>(i + 1)), 1});
        },
        split);
    add("split: 64 shares of 156", at,
        [](auto& h) {
            // 64 x 156 = 9,984 basis points, so the largest allowed count stays within the limit
            // of 10,000; 157 each would give 10,048.
            for (int i = 0; i < 64; ++i)
                h.reward_split.push_back(RewardShare{filled(static_cast<std::uint8_t>(i + 1)), 156});
        },
        std::nullopt);
    add("split: zero basis points", at, [](auto& h) { h.reward_split = shares({{1, 10}, {2, 0}}); }, split);
    add("split: same address twice", at, [](auto& h) { h.reward_split = shares({{1, 10}, {1, 10}}); }, split);
    add("split: descending", at, [](auto& h) { h.reward_split = shares({{2, 10}, {1, 10}}); }, split);
    // The sum is 10,001, one above the limit; the next case, at exactly 10,000, is accepted. A
    // split may also add up to less, as the 9,984 above does.
    add("split: 6,000 + 4,001", at, [](auto& h) { h.reward_split = shares({{1, 6000}, {2, 4001}}); }, split);
    add("split: 6,000 + 4,000", at, [](auto& h) { h.reward_split = shares({{1, 6000}, {2, 4000}}); }, std::nullopt);
    add("split: sum beyond u16", at,
        [](auto& h) { h.reward_split = shares({{1, 65535}, {2, 65535}}); }, split);
    add("split: empty", at, nothing, std::nullopt);

    for (const Case& c : cases) {
        const CStatus result = check_header_encoding(c.header);
        if (c.error) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
        }
    }
}

// A parent state at height 10 and a valid child block for it.
struct ShellFixture {
    ConsensusState state;
    HeartbeatBlock block;
    std::uint64_t now = 1180;

    ShellFixture() {
        state.height = 10;
        state.block_hash = filled(0x77);
        // 13 digits and 51 zeros make the 64 hex digits of 32 bytes. A single set bit makes a
        // doubled target easy to recognise: the 1 becomes a 2.
        state.target = *hash_from_hex("0000000000001" + std::string(51, '0'));
        state.recent_timestamps = {1000, 1060, 1120};  // median 1060
        HeartbeatHeader& h = block.header;
        h.network = "ozra-mainnet-candidate";
        h.height = 11;
        h.parent = state.block_hash;
        h.timestamp = 1180;
        h.target = state.target;  // a 60-second gap keeps it
        // The block carries no tickets, but the header must still commit to the root of an empty
        // list, which differs from 32 zero bytes.
        h.tickets_root = merkle_root({});
    }
};

TEST(HeaderShell, RulesInOrder) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    const ShellFixture f;
    // The unchanged fixture must pass first; otherwise a refusal in the table could come from the
    // fixture and not from the case's change.
    ASSERT_TRUE(validate_header_shell(f.state, f.block, f.now));

    struct Case {
        const char* what;
        std::function<void(ConsensusState&, HeartbeatHeader&, std::uint64_t&)> change;
        std::optional<ConsensusError> error;
    };
    const auto network = err("wrong protocol or network");
    const auto child = err("block is not a direct child");
    const auto bounds = err("timestamp outside consensus bounds");
    const auto asert = err("incorrect ASERT target");
    // Cases that break two rules fix the order: network, parentage, time, target, body. With a
    // median of 1060 the time must be at least 1061, and with now at 1180 at most 1780. For now =
    // MAX_U64 - 5, adding 600 would overflow, so the upper bound stays at MAX_U64 and a timestamp
    // of that value passes. The expected target depends on the parent state alone, which is why
    // changing the header's time does not also upset the target.
    const Case cases[] = {
        {"protocol 2", [](auto&, auto& h, auto&) { h.protocol_version = 2; }, network},
        {"testnet id", [](auto&, auto& h, auto&) { h.network = "ozra-testnet"; }, network},
        {"display name instead of id", [](auto&, auto& h, auto&) { h.network = "ozra-mainnet"; }, network},
        {"id with a trailing byte", [](auto&, auto& h, auto&) { h.network += '\0'; }, network},
        {"network before parentage", [](auto&, auto& h, auto&) { h.network = "x"; h.height = 3; }, network},
        {"height of the parent", [](auto&, auto& h, auto&) { h.height = 10; }, child},
        {"height two above", [](auto&, auto& h, auto&) { h.height = 12; }, child},
        {"no parent", [](auto&, auto& h, auto&) { h.parent.reset(); }, child},
        {"other parent", [](auto&, auto& h, auto&) { h.parent = filled(0x78); }, child},
        {"parentage before time", [](auto&, auto& h, auto&) { h.parent.reset(); h.timestamp = 0; }, child},
        {"state at the largest height", [](auto& s, auto&, auto&) { s.height = MAX_U64; },
         ConsensusError::arithmetic()},
        {"no kept timestamps", [](auto& s, auto&, auto&) { s.recent_timestamps.clear(); },
         err("missing median-time-past context")},
        {"timestamp equal to the median", [](auto&, auto& h, auto&) { h.timestamp = 1060; }, bounds},
        {"one second after the median", [](auto&, auto& h, auto&) { h.timestamp = 1061; }, std::nullopt},
        {"exactly now + 600", [](auto&, auto& h, auto& now) { h.timestamp = now + 600; }, std::nullopt},
        {"now + 601", [](auto&, auto& h, auto& now) { h.timestamp = now + 601; }, bounds},
        {"future bound saturates", [](auto&, auto& h, auto& now) { now = MAX_U64 - 5; h.timestamp = MAX_U64; },
         std::nullopt},
        {"time before target", [](auto&, auto& h, auto&) { h.timestamp = 0; h.target = filled(1); }, bounds},
        {"target off by one", [](auto&, auto& h, auto&) { h.target[31] ^= 1; }, asert},
        {"target before body", [](auto&, auto& h, auto&) { h.target[31] ^= 1; h.tickets_root = {}; }, asert},
        {"body commitments last", [](auto&, auto& h, auto&) { h.tickets_root = {}; },
         err("incorrect ticket Merkle root")},
    };
    for (const Case& c : cases) {
        ShellFixture g;
        c.change(g.state, g.block.header, g.now);
        const CStatus result = validate_header_shell(g.state, g.block, g.now);
        if (c.error) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
        }
    }
}

// This check gets only the state and a header, no block or clock, so it cannot judge the body or
// the future bound. It still needs the kept timestamps, from which the expected target follows.
TEST(HeaderChild, ParentageAndTargetOnly) {
    const ShellFixture f;
    HeartbeatHeader header = f.block.header;
    // Protocol, network and timestamp are left to the full check.
    header.protocol_version = 9;
    header.network = "elsewhere";
    header.timestamp = 0;
    EXPECT_TRUE(check_child_header(f.state, header));

    HeartbeatHeader wrong_parent = header;
    wrong_parent.parent = filled(0);
    EXPECT_EQ(check_child_header(f.state, wrong_parent).error(), err("block is not a direct child"));
    HeartbeatHeader wrong_target = header;
    wrong_target.target = POW_LIMIT;
    EXPECT_EQ(check_child_header(f.state, wrong_target).error(), err("incorrect ASERT target"));

    ConsensusState no_times = f.state;
    no_times.recent_timestamps.clear();
    // The full check reports a missing median for the same state, because it looks at the time
    // before the target; this one goes straight to the target.
    EXPECT_EQ(check_child_header(no_times, header).error(), err("missing target context"));

    // One kept timestamp: no grandparent, the target is kept whatever the time.
    ConsensusState genesis = f.state;
    genesis.recent_timestamps = {5};
    EXPECT_TRUE(check_child_header(genesis, header));

    // Two kept timestamps one half-life plus a spacing apart double it.
    ConsensusState slow = f.state;
    slow.recent_timestamps = {1000, 4660};
    // 4660 - 1000 is 3,660 seconds, a 3,600-second half-life plus the 60-second spacing. The
    // header still carries the undoubled target, so it is refused until the next line replaces it.
    EXPECT_EQ(check_child_header(slow, header).error(), err("incorrect ASERT target"));
    header.target = *next_target(slow.target, 1000, 4660);
    EXPECT_EQ(hex(header.target), "0000000000002" + std::string(51, '0'));
    EXPECT_TRUE(check_child_header(slow, header));

    ConsensusState last = f.state;
    last.height = MAX_U64;
    // The child height would be MAX_U64 + 1, so the check must report overflow and not wrap to
    // height 0.
    EXPECT_TRUE(check_child_header(last, header).error().is_arithmetic());
}

// The seed makes tickets distinct and so gives them different ids. The signature is filler that
// the commitment checks accept, so its length can be used freely to set the size of a block.
TicketTransaction ticket(std::uint8_t seed, std::size_t signature_length = 64) {
    TicketTransaction t;
    t.inputs.push_back(TicketInput{OutPoint{filled(seed), 0}, filled(seed), Bytes(signature_length, seed)});
    t.budget = 100;
    t.duration = 10;
    return t;
}

Transaction transaction(std::uint8_t seed, std::size_t signature_length = 64) {
    Transaction tx;
    tx.inputs.push_back(Input{OutPoint{filled(seed), 0}, Condition{KeyRef{0, filled(seed)}},
                              Witness{Witness::Key{Bytes(signature_length, seed)}}});
    tx.outputs.push_back(Output{filled(seed), 1});
    return tx;
}

// Ids ascending, and the list's root.
template <class T, class Id>
Hash32 sort_by_id(std::vector<T>& items, Id id) {
    // Reorders the caller's list in place, since which seed gives the lower id cannot be told in
    // advance. The ids are recomputed at each comparison, which is cheap enough for lists of two.
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return id(a) < id(b); });
    std::vector<Hash32> ids;
    for (const T& item : items) ids.push_back(id(item));
    return merkle_root(ids);
}

const auto ticket_id = [](const TicketTransaction& t) { return t.id(); };

HeartbeatBlock block_with_tickets(std::vector<TicketTransaction> tickets) {
    HeartbeatBlock block;
    block.header.network = "ozra-mainnet-candidate";
    block.header.height = 11;
    block.header.parent = filled(0x77);
    block.tickets = std::move(tickets);
    block.header.tickets_root = sort_by_id(block.tickets, ticket_id);
    return block;
}

// Sets the sidecar's own root only. A block that carries the sidecar must still put the hash of
// this header in its candidate hash, or the check reports a mismatch.
Sidecar sidecar_with(std::vector<Transaction> txs) {
    Sidecar s;
    s.transactions = std::move(txs);
    s.header.transactions_root = sort_by_id(s.transactions, transaction_id);
    return s;
}

TEST(BodyCommitments, TicketOrderRootAndCandidate) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    const HeartbeatBlock empty = block_with_tickets({});
    EXPECT_EQ(empty.header.tickets_root, merkle_root({}));
    EXPECT_TRUE(check_body_commitments(empty));
    HeartbeatBlock zero_root = empty;
    zero_root.header.tickets_root = Hash32{};
    EXPECT_EQ(check_body_commitments(zero_root).error(), err("incorrect ticket Merkle root"));

    const HeartbeatBlock two = block_with_tickets({ticket(1), ticket(2)});
    EXPECT_TRUE(check_body_commitments(two));
    HeartbeatBlock reversed = two;
    std::swap(reversed.tickets[0], reversed.tickets[1]);
    EXPECT_EQ(check_body_commitments(reversed).error(), err("mining tickets are not in canonical order"));
    HeartbeatBlock duplicate = two;
    // Two equal ids do not strictly ascend, so a duplicate is refused by the order rule and needs
    // no rule of its own.
    duplicate.tickets[1] = duplicate.tickets[0];
    EXPECT_EQ(check_body_commitments(duplicate).error(), err("mining tickets are not in canonical order"));

    const auto mismatch = err("candidate commitment mismatch");
    HeartbeatBlock hash_without_sidecar = two;
    // The candidate hash and the sidecar must be present or absent together; this tries the hash
    // alone, and the next block the sidecar alone.
    hash_without_sidecar.header.candidate_hash = filled(5);
    EXPECT_EQ(check_body_commitments(hash_without_sidecar).error(), mismatch);

    HeartbeatBlock carrying = two;
    carrying.sidecar = sidecar_with({transaction(1), transaction(2)});
    EXPECT_EQ(check_body_commitments(carrying).error(), mismatch);  // no candidate hash
    carrying.header.candidate_hash = filled(5);
    EXPECT_EQ(check_body_commitments(carrying).error(), mismatch);  // wrong one
    carrying.header.candidate_hash = carrying.sidecar->header.hash();
    EXPECT_TRUE(check_body_commitments(carrying));

    // The sidecar's own commitments follow.
    carrying.sidecar->header.transactions_root = Hash32{};
    // Changing the root also changes the sidecar header's hash. Without this update the check
    // would stop at the candidate mismatch and not reach the sidecar's root.
    carrying.header.candidate_hash = carrying.sidecar->header.hash();
    EXPECT_EQ(check_body_commitments(carrying).error(), err("invalid candidate header"));
}

TEST(BodyCommitments, SizeLimitsComeFirst) {
    OZRA_SELECT_NETWORK(Network::Mainnet);
    // Grow one ticket's signature until the block is exactly 16 KiB.
    HeartbeatBlock block = block_with_tickets({ticket(1, 0)});
    // Works because each signature byte adds exactly one byte to the encoded size; the assertions
    // on 16,384 and 16,385 would stop the test if that changed.
    const std::size_t room = MAX_HEARTBEAT_BLOCK_BYTES - block.canonical_size();
    block = block_with_tickets({ticket(1, room)});
    ASSERT_EQ(block.canonical_size(), 16'384u);
    EXPECT_TRUE(check_body_commitments(block));

    HeartbeatBlock over = block_with_tickets({ticket(1, room + 1)});
    ASSERT_EQ(over.canonical_size(), 16'385u);
    over.header.tickets_root = Hash32{};  // not reached
    EXPECT_EQ(check_body_commitments(over).error(), err("Heartbeat block exceeds 16 KiB"));

    // The sidecar's size is checked before the tickets are hashed.
    HeartbeatBlock big_sidecar = block_with_tickets({ticket(1), ticket(2)});
    // The swap adds an order error, and the candidate hash left unset adds a mismatch; the size
    // error must win over both.
    std::swap(big_sidecar.tickets[0], big_sidecar.tickets[1]);
    big_sidecar.sidecar = sidecar_with({transaction(1, MAX_SIDECAR_BYTES)});
    EXPECT_EQ(check_body_commitments(big_sidecar).error(), err("Ledger sidecar exceeds 512 KiB"));
}

TEST(SidecarCommitments, SizeOrderAndRoot) {
    const Sidecar two = sidecar_with({transaction(1), transaction(2)});
    EXPECT_TRUE(check_sidecar_commitments(two));
    EXPECT_TRUE(check_sidecar_commitments(sidecar_with({})));

    Sidecar reversed = two;
    std::swap(reversed.transactions[0], reversed.transactions[1]);
    EXPECT_EQ(check_sidecar_commitments(reversed).error(), err("Ledger transactions are not in canonical order"));
    Sidecar duplicate = two;
    duplicate.transactions[1] = duplicate.transactions[0];
    EXPECT_EQ(check_sidecar_commitments(duplicate).error(), err("Ledger transactions are not in canonical order"));
    Sidecar wrong_root = two;
    wrong_root.header.transactions_root = merkle_root({});
    EXPECT_EQ(check_sidecar_commitments(wrong_root).error(), err("invalid candidate header"));

    // Measured with an empty signature first, then filled up to 512 x 1,024 = 524,288 bytes, the
    // largest size that passes.
    Sidecar exact = sidecar_with({transaction(1, 0)});
    const std::size_t room = MAX_SIDECAR_BYTES - exact.canonical_size();
    exact = sidecar_with({transaction(1, room)});
    ASSERT_EQ(exact.canonical_size(), 524'288u);
    EXPECT_TRUE(check_sidecar_commitments(exact));
    Sidecar over = sidecar_with({transaction(1, room + 1)});
    ASSERT_EQ(over.canonical_size(), 524'289u);
    EXPECT_EQ(check_sidecar_commitments(over).error(), err("Ledger sidecar exceeds 512 KiB"));
}

TEST(MedianTimePast, OddAndEvenCounts) {
    struct Case {
        std::vector<std::uint64_t> times;
        std::uint64_t median;
    };
    // The median is the element at index n / 2 of the sorted times, with no averaging. For {2, 1}
    // that is index 1, giving 2; for the eleven values it is index 5, giving 6.
    const Case cases[] = {
        {{7}, 7},
        {{5, 1, 9}, 5},
        {{5, 1, 9, 3}, 5},  // sorted 1 3 5 9: the upper middle
        {{2, 1}, 2},
        {{3, 3, 1, 3}, 3},
        {{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6},
        {{MAX_U64, 0}, MAX_U64},
    };
    for (const Case& c : cases) {
        ConsensusState state;
        state.recent_timestamps = c.times;
        auto median = state.median_time_past();
        ASSERT_TRUE(median);
        EXPECT_EQ(*median, c.median);
        EXPECT_EQ(state.recent_timestamps, c.times);  // not reordered
    }
    EXPECT_EQ(ConsensusState{}.median_time_past().error(), err("missing median-time-past context"));
}

}  // namespace
}  // namespace ozra::consensus::encoding_test

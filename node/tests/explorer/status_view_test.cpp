/*
 * Checks the figures behind the operator status and the JSON they are written to.
 * transfer_limit_view and next_ledger_reward are tested on plain numbers, and wallet_status on a
 * FakeNode that answers from memory. The JSON test compares a locked status as one exact text,
 * then sets a wallet and looks for the parts that change. top_level_keys counts the keys of that
 * text, so that an added or lost field shows up as a number too.
 */
#include <limits>
#include <map>

#include "app/explorer/status_view.hpp"
#include "base/hex.hpp"
#include "json/record.hpp"
#include "support/filled.hpp"

namespace ozra::app::explorer {
namespace {

using consensus::OutPoint;
using consensus::Output;
using ozra::test::filled;

// The node's two indexes as the status reads them.
struct FakeNode {
    // Outputs by owner address. The test fills this and `used` directly before it calls
    // wallet_status.
    std::map<Hash32, std::vector<std::pair<OutPoint, Output>>> outputs;
    std::set<Hash32> used;
    std::size_t used_checks = 0;

    // An address without outputs gives an empty list, not an error, and the lookup adds no entry
    // to the map.
    std::vector<std::pair<OutPoint, Output>> owned_outputs(const Hash32& address) {
        const auto it = outputs.find(address);
        return it == outputs.end() ? std::vector<std::pair<OutPoint, Output>>{} : it->second;
    }
    bool address_used(const Hash32& address) {
        ++used_checks;
        return used.contains(address);
    }
};

TEST(TransferLimitView, TakesTheLargestOutputsUpToTheInputLimit) {
    // The three numbers are the inputs used, their total value and the minimum fee. With no
    // outputs all three are 0, so even the fee of 1 seen for a single input is not asked for.
    EXPECT_EQ(transfer_limit_view({}), (TransferLimitView{0, 0, 0}));
    const std::vector<std::uint64_t> one{5};
    EXPECT_EQ(transfer_limit_view(one), (TransferLimitView{1, 5, 1}));
    // 4,000 outputs worth 1 to 4,000: the 3,662 largest are 339 .. 4,000.
    std::vector<std::uint64_t> many;
    for (std::uint64_t v = 1; v <= 4'000; ++v) many.push_back(v);
    // Sum of an arithmetic series: (339 + 4'000) * 3'662 / 2 = 7'944'709. The 338 smallest values
    // are left out although they come first in the list, so the limit cannot simply take the
    // outputs in the order given.
    const std::uint64_t largest = (339 + 4'000) * 3'662 / 2;
    EXPECT_EQ(transfer_limit_view(many), (TransferLimitView{3'662, largest, 524}));
    // The sum UINT64_MAX + 2 would wrap to 1; the value stops at the maximum instead.
    const std::vector<std::uint64_t> huge{std::numeric_limits<std::uint64_t>::max(), 2};
    EXPECT_EQ(transfer_limit_view(huge).value, std::numeric_limits<std::uint64_t>::max());
}

TEST(WalletStatus, CountsReservedOutputsInTheBalanceOnly) {
    const Hash32 a = filled(0x01);
    const Hash32 b = filled(0x02);
    FakeNode node;
    // Address a holds 40 + 2 = 42 in two outputs and b holds 100 in one, so the balance is 142
    // over three outputs.
    node.outputs[a] = {{OutPoint{filled(0x10), 0}, Output{a, 40}}, {OutPoint{filled(0x10), 1}, Output{a, 2}}};
    node.outputs[b] = {{OutPoint{filled(0x11), 0}, Output{b, 100}}};
    const std::vector<Hash32> owned{a, b};
    const std::vector<Hash32> receive{filled(0x21), filled(0x22), filled(0x23)};
    node.used = {filled(0x21)};
    consensus::ConsensusState tip;
    // Reserving b's only output takes 100 off the spendable balance and one off the spendable
    // count, and the transfer limit is worked out from the two outputs left.
    const std::set<OutPoint> reserved{OutPoint{filled(0x11), 0}};

    const WalletStatus status = wallet_status(node, tip, reserved, filled(0x77), owned, receive);
    EXPECT_EQ(status.balance, 142u);
    EXPECT_EQ(status.utxos, 3u);
    EXPECT_EQ(status.spendable_balance, 42u);
    EXPECT_EQ(status.spendable_utxos, 2u);
    EXPECT_EQ(status.transfer_limit, (TransferLimitView{2, 42, 1}));
    // The first receive address is used, so the next one in the given order is offered.
    EXPECT_EQ(status.receive_address, filled(0x22));

    // Every output reserved: balance kept, nothing to transfer. Every receive key used: no address.
    node.used = {receive.begin(), receive.end()};
    const std::set<OutPoint> all{OutPoint{filled(0x10), 0}, OutPoint{filled(0x10), 1}, OutPoint{filled(0x11), 0}};
    const WalletStatus reserved_all = wallet_status(node, tip, all, filled(0x77), owned, receive);
    EXPECT_EQ(reserved_all.balance, 142u);
    EXPECT_EQ(reserved_all.transfer_limit, (TransferLimitView{0, 0, 0}));
    EXPECT_EQ(reserved_all.receive_address, std::nullopt);
}

TEST(NextLedgerReward, HalvesAndTakesTheRestAtTheEnd) {
    struct Case {
        std::uint64_t minted;
        std::uint64_t ledger_blocks;
        std::uint64_t reward;
    };
    constexpr std::uint64_t MAX_MONEY = consensus::MAX_MONEY;
    // The reward starts at 5'000'000'000, halves every 420'768 Ledger blocks and is capped by what
    // is left to mint, as the case with 7 left shows. Block 13'885'343 is the last with 32
    // halvings, and 5'000'000'000 / 2^32 rounds down to 1. One block later the 33rd halving would
    // give 0, and the reward is the whole remainder of 1'000 instead.
    const Case cases[] = {
        {0, 0, 5'000'000'000},
        {0, 420'768, 2'500'000'000},
        {MAX_MONEY - 7, 0, 7},
        {MAX_MONEY, 0, 0},
        {MAX_MONEY - 1'000, 13'885'343, 1},  // 32 halvings leave one unit
        {MAX_MONEY - 1'000, 13'885'344, 1'000},
    };
    for (const Case& c : cases) {
        consensus::ConsensusState tip;
        tip.minted = c.minted;
        tip.ledger_blocks = c.ledger_blocks;
        EXPECT_EQ(next_ledger_reward(tip), c.reward) << c.minted << " " << c.ledger_blocks;
    }
}

// Counts the keys of the outermost object in one pass, without parsing values. It relies on
// compact JSON with no spaces. For {"a":"b","c":{"d":1}} it returns 2: "b" follows a colon and "d"
// lies at depth 2.
std::size_t top_level_keys(const std::string& json) {
    std::size_t depth = 0, keys = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            // Skips the escaped character, so that an escaped quote does not end the string.
            // Brackets and commas inside strings are passed over as well.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            // A string right after '{' or ',' at depth 1 is a key, while a value follows ':'.
            // Depth 1 means that a bracket has been read, so i - 1 is in range.
            if (depth == 1 && (json[i - 1] == '{' || json[i - 1] == ',')) ++keys;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return keys;
}

TEST(OperatorStatusJson, WritesTheThirtyNineKeysWithTheRulingsOnNulls) {
    OperatorStatus status;
    status.network = "ozra-testnet";
    status.network_name = "ozra-testnet";
    status.node_instance_id = "0123456789abcdef0123456789abcdef";
    status.heartbeat_height = 7;
    status.tip_hash = filled(0xab);
    status.wallet_exists = true;
    status.heartbeat_mining_workers = 2;
    // Goes into the output as it stands, without quotes or escaping, so it must itself be a
    // complete JSON value.
    status.p2p_json = R"({"public_enabled":false})";
    // A target equal to the limit is the easiest one and gives a difficulty of exactly 1.00.
    status.target = consensus::POW_LIMIT;
    const std::string h = hex(filled(0xab));
    const std::string limit = hex(consensus::POW_LIMIT);
    // No wallet is set here, so the wallet figures and ledger_ticket_power are null although
    // wallet_exists is true. The text is compared whole, which fixes the order of the keys as well
    // as their values.
    const std::string locked =
        "{\"app_version\":\"0.6.38\",\"network\":\"ozra-testnet\",\"network_name\":\"ozra-testnet\","
        "\"node_instance_id\":\"0123456789abcdef0123456789abcdef\",\"heartbeat_height\":7,\"tip_hash\":\"" + h +
        "\",\"ledger_blocks\":0,\"minted\":0,\"tracked_mining_tickets\":0,\"utxos\":0,\"pending_ledger_transactions\":0,"
        "\"pending_mining_tickets\":0,\"wallet_exists\":true,\"wallet_public_key\":null,\"wallet_receive_address\":null,"
        "\"wallet_balance\":null,\"wallet_spendable_balance\":null,\"wallet_utxos\":null,\"wallet_spendable_utxos\":null,"
        "\"wallet_transfer_limit\":null,\"wallet_unlocked\":false,\"management_enabled\":false,"
        "\"management_requires_token\":false,\"heartbeat_mining_enabled\":false,\"heartbeat_mining_workers\":2,"
        "\"heartbeat_mining_max_workers\":256,\"heartbeat_hashes\":0,\"ledger_ticket_power\":null,"
        "\"active_ticket_weight\":0,\"next_ledger_reward\":0,\"heartbeat_target_seconds\":60,"
        "\"ledger_target_heartbeats\":10,\"ledger_mining_enabled\":false,\"ledger_last_ticket_height\":null,"
        "\"connected_peers\":0,\"p2p\":{\"public_enabled\":false},\"target\":\"" + limit +
        "\",\"difficulty\":\"1.00\u00d7\",\"pow_limit\":\"" + limit + "\"}";
    EXPECT_EQ(json::to_json(status), locked);
    EXPECT_EQ(top_level_keys(locked), 39u);

    // Unlocked without outputs: zeros and an all-zero limit, not null. The
    // shared last-ticket value 1 is height 0.
    status.wallet = WalletStatus{filled(0x05), filled(0x06), 0, 0, 0, 0, {}, 0};
    // The shared value is the height plus one, which leaves 0 to mean "no ticket yet", written as
    // null in the locked text above.
    status.ledger_last_ticket_height = 1;
    const std::string unlocked = json::to_json(status);
    EXPECT_NE(unlocked.find("\"wallet_public_key\":\"" + hex(filled(0x05)) + "\",\"wallet_receive_address\":\"" +
                            hex(filled(0x06)) +
                            "\",\"wallet_balance\":0,\"wallet_spendable_balance\":0,\"wallet_utxos\":0,"
                            "\"wallet_spendable_utxos\":0,\"wallet_transfer_limit\":{\"inputs\":0,\"value\":0,"
                            "\"minimum_fee\":0},\"wallet_unlocked\":true"),
              std::string::npos)
        << unlocked;
    // The ticket power changes from null to 0 along with the wallet figures, because it is also
    // read from the wallet status.
    EXPECT_NE(unlocked.find("\"ledger_ticket_power\":0,"), std::string::npos);
    EXPECT_NE(unlocked.find("\"ledger_last_ticket_height\":0,"), std::string::npos);
    EXPECT_EQ(top_level_keys(unlocked), 39u);
}

}  // namespace
}  // namespace ozra::app::explorer

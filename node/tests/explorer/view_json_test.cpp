/*
 * Pins the text form of the explorer's view types in both directions. Window names are read along
 * two paths, json::parse on an object with a window key and parse_stats_window on a bare query
 * value, and both are expected to refuse other names with the same wording. Rows and helper
 * members then go through one json::Writer into a single string that is compared byte for byte, so
 * member order is part of what is checked.
 */
#include "app/explorer/view_json.hpp"
#include "base/hex.hpp"
#include "json/record.hpp"
#include "support/filled.hpp"

namespace ozra::app::explorer {
namespace {

using ozra::test::filled;

// A query that carries a window, read as the query reader reads one; a
// missing key is the default window.
struct WindowQuery {
    std::optional<PublicStatsWindow> window;
};
// The pointer parameter is unnamed and unused: its type alone selects this overload for
// WindowQuery. The record is a function-local static, so it is built once, on the first call.
const json::Record<WindowQuery>& json_record(const WindowQuery*) {
    static const json::Record<WindowQuery> record(
        "WindowQuery", {json::field<&WindowQuery::window>("window", json::Presence::Defaulted)});
    return record;
}

TEST(PublicStatsWindowJson, ReadsTheFourNamesExactly) {
    struct Case {
        std::string text;
        std::optional<PublicStatsWindow> window;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"window":"hour"})", PublicStatsWindow::hour, ""},
        {R"({"window":"week"})", PublicStatsWindow::week, ""},
        {R"({"window":"all"})", PublicStatsWindow::all, ""},
        {R"({})", PublicStatsWindow::day, ""},
        {R"({"other":"x"})", PublicStatsWindow::day, ""},
        {R"({"window":"month"})", std::nullopt, "unknown variant `month`, expected one of `hour`, `day`, `week`, `all`"},
        {R"({"window":"Day"})", std::nullopt, "unknown variant `Day`, expected one of"},
        {R"({"window":" day"})", std::nullopt, "unknown variant ` day`, expected one of"},
        {R"({"window":"day","window":"all"})", std::nullopt, "duplicate field `window`"},
    };
    for (const Case& c : cases) {
        auto read = json::parse<WindowQuery>(c.text);
        // Stops the test on a mismatch, because the next lines dereference c.window or call
        // read.error(), and each of these is valid for one outcome only.
        ASSERT_EQ(read.has_value(), c.window.has_value()) << c.text;
        // A refusal is compared over the length of the expected text, so a row may give just the
        // start of the message.
        if (read) EXPECT_EQ(read->window.value_or(DEFAULT_STATS_WINDOW), *c.window) << c.text;
        else EXPECT_EQ(read.error().message().substr(0, c.message.size()), c.message) << c.text;
    }
    // A query value, decoded: any bytes, named whole in the refusal.
    const std::string long_name(300, 'w');
    // The explicit length 4 keeps the NUL byte, which a plain literal would lose. The bytes 0xff
    // and a trailing 0xc3 are not valid UTF-8, yet the refusal must repeat them unchanged, like
    // all 300 letters of the long name.
    const struct {
        std::string text;
        std::optional<PublicStatsWindow> window;
        std::string named;
    } values[] = {
        {"week", PublicStatsWindow::week, ""},
        {"all", PublicStatsWindow::all, ""},
        {"Day", std::nullopt, "Day"},
        {"day ", std::nullopt, "day "},
        {"", std::nullopt, ""},
        {std::string("day\0", 4), std::nullopt, std::string("day\0", 4)},
        {"\xff", std::nullopt, "\xff"},
        {"hour\xc3", std::nullopt, "hour\xc3"},
        {long_name, std::nullopt, long_name},
    };
    for (const auto& v : values) {
        auto read = parse_stats_window(v.text);
        ASSERT_EQ(read.has_value(), v.window.has_value()) << v.text;
        if (read) EXPECT_EQ(*read, *v.window) << v.text;
        else EXPECT_EQ(read.error(), "unknown variant `" + v.named + "`, expected one of `hour`, `day`, `week`, `all`");
    }
    // 10,080 is 7 x 24 x 60, one heartbeat for each minute of a week.
    EXPECT_EQ(window_heartbeats(PublicStatsWindow::week), 10'080u);
    EXPECT_FALSE(window_bounded(PublicStatsWindow::all));
}

TEST(ExplorerRowsJson, WriteTheirMembersInOrder) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    write_window(w, PublicStatsWindow::all);
    // An empty list is still written, as [], and the key is not dropped.
    write_pending_transaction_ids(w, {});
    write_output_index(w, 4294967295u);
    w.key("rows");
    w.begin_array();
    json_write(w, PublicTicketRank{"aa", 1, 2, 3, 4});
    json_write(w, PublicBalanceRank{"bb", 12, 2});
    json_write(w, PublicWalletAddressSummary{"cc", true, 9, 8, 7});
    json_write(w, PublicWalletUtxo{filled(0x01), 4294967295u, 5, true});
    w.end_array();
    write_pending_transaction_ids(w, {filled(0x02)});
    w.end_object();
    EXPECT_EQ(out,
              "{\"window\":\"all\",\"pending_transaction_ids\":[],\"output_index\":4294967295,\"rows\":["
              "{\"address\":\"aa\",\"tickets\":1,\"active_tickets\":2,\"weight\":3,\"locked\":4},"
              "{\"address\":\"bb\",\"amount\":12,\"outputs\":2},"
              "{\"address\":\"cc\",\"used\":true,\"balance\":9,\"spendable_balance\":8,\"utxo_count\":7},"
              "{\"transaction_id\":\"" + hex(filled(0x01)) + "\",\"output_index\":4294967295,\"value\":5,\"reserved\":true}],"
              "\"pending_transaction_ids\":[\"" + hex(filled(0x02)) + "\"]}");
}

}  // namespace
}  // namespace ozra::app::explorer

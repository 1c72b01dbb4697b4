// The pool handle: settings through pool.json, the found-block list, and the
// view's JSON with its hash-rate estimate.

#include <gtest/gtest.h>

#include <thread>

#include "app/stratum_pool/pool_handle.hpp"
#include "consensus/network.hpp"
#include "json/record.hpp"
#include "support/network_select.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::stratum_pool::test {
namespace {

using namespace std::chrono_literals;

// Exercises PoolHandle with no pool task or socket behind it, by calling its setters and reading
// the outcome back through the preference, the view, the change counter and the saved file. The
// helper fixes the mode to solo, so the cases differ only in the enabled flag, the port and the
// fee in basis points. Handles get a file path where saving is tested and nullopt elsewhere. The
// rate test passes one fixed time to each calculation, so its results do not depend on how long
// the test runs.
PoolPreference preference(bool enabled, std::uint16_t port, std::uint16_t fee) {
    return PoolPreference{enabled, port, PoolMode::solo, fee};
}

TEST(PoolHandle, FreshViewIsEmpty) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    const PoolHandle pool(preference(false, 13333, 0), std::nullopt);
    // The whole text is compared, so the order of the keys counts too. Values not known yet show
    // as null, while the hash rate starts as the number 0.0.
    EXPECT_EQ(json::to_json(pool.view()),
              R"({"enabled":false,"port":13333,"mode":"solo","fee_basis_points":0,"listening":null,"error":null,)"
              R"("work_error":null,"activation_height":314,"network_difficulty":null,"hashrate":0.0,"miners":[],)"
              R"("blocks":[]})");
}

TEST(PoolHandle, SetPreferenceChecksSavesAndWakes) {
    const ozra::test::TempDir dir;
    const auto path = dir / "pool.json";
    PoolHandle pool(preference(false, 3333, 0), path);
    auto changes = pool.subscribe_changes();
    // The counter is compared with this base: a refused call must leave it alone, and each
    // accepted one adds exactly one.
    const std::uint64_t start = changes.current();

    const auto zero_port = pool.set_preference(preference(true, 0, 0));
    ASSERT_FALSE(zero_port);
    EXPECT_EQ(zero_port.error().chain(), "pool port must be between 1 and 65535");
    // The checks come before the save, so a refused preference does not even create the file.
    EXPECT_FALSE(std::filesystem::exists(path));
    // 10001 basis points are 100.01%, one step over the limit; 10000, exactly 100%, is accepted
    // below.
    const auto high_fee = pool.set_preference(preference(true, 3334, 10001));
    ASSERT_FALSE(high_fee);
    EXPECT_EQ(high_fee.error().chain(), "pool fee must be between 0% and 100%");
    EXPECT_EQ(changes.current(), start);
    EXPECT_EQ(pool.preference(), preference(false, 3333, 0));

    ASSERT_TRUE(pool.set_preference(preference(true, 3334, 10000)));
    EXPECT_EQ(ozra::test::read_file(path), R"({"enabled":true,"port":3334,"mode":"solo","fee_basis_points":10000})");
    EXPECT_EQ(pool.preference(), preference(true, 3334, 10000));
    EXPECT_EQ(changes.current(), start + 1);
    // The same values again still wake run_pool.
    ASSERT_TRUE(pool.set_preference(preference(true, 3334, 10000)));
    EXPECT_EQ(changes.current(), start + 2);
}

TEST(PoolHandle, FailedSaveChangesNothing) {
    const ozra::test::TempDir dir;
    // The directory "missing" does not exist, so the file cannot be written. Memory must still
    // hold the old values afterwards, or the pool would run on settings that a restart loses.
    PoolHandle pool(preference(false, 3333, 0), dir / "missing" / "pool.json");
    const auto saved = pool.set_preference(preference(true, 4000, 5));
    ASSERT_FALSE(saved);
    EXPECT_EQ(pool.preference(), preference(false, 3333, 0));
}

// Overlapping calls end with the file and the running settings agreeing.
TEST(PoolHandle, ConcurrentSettingsEndTheSameInFileAndMemory) {
    const ozra::test::TempDir dir;
    const auto path = dir / "pool.json";
    PoolHandle pool(preference(false, 3333, 0), path);
    // Four writers make 25 calls each, with ports 4000 to 4003 and fees 0 to 24. Were the save and
    // the change in memory not one step, the file could end with port 4001 and memory with 4003.
    // Which writer comes last is open, so only their agreement is checked.
    std::vector<std::thread> writers;
    for (std::uint16_t t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (std::uint16_t i = 0; i < 25; ++i) ASSERT_TRUE(pool.set_preference(preference(true, 4000 + t, i)));
        });
    for (auto& w : writers) w.join();
    const auto loaded = adapters::consensus_local_state::load_pool(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, pool.preference());
}

TEST(PoolHandle, KeepsTheFiftyNewestBlocksNewestFirst) {
    PoolHandle pool(preference(false, 3333, 0), std::nullopt);
    // The 51st block pushes out height 1, which leaves heights 51 down to 2. The time found is 100
    // plus the height, hence 151 in the JSON below.
    for (std::uint64_t h = 1; h <= 51; ++h) pool.record_block(FoundBlockView{h, "b", "w", "a", 100 + h, "accepted"});
    const PoolView view = pool.view();
    ASSERT_EQ(view.blocks.size(), 50u);
    EXPECT_EQ(view.blocks.front().height, 51u);
    EXPECT_EQ(view.blocks.back().height, 2u);
    EXPECT_EQ(json::to_json(view.blocks.front()),
              R"({"height":51,"block_hash":"b","worker":"w","address":"a","found_at":151,"result":"accepted"})");
}

TEST(PoolHandle, HashRatesOverTheObservedWindow) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    PoolHandle pool(preference(true, 3333, 250), std::nullopt);
    const Clock::time_point now = Clock::now();
    // A share of difficulty 1 takes about 2^32 hashes on average, so a rate is the sum of the
    // difficulties times 2^32, divided by the seconds of the window.
    const double two32 = 4294967296.0;
    // Ages count back from now; a negative one, such as -5s, puts the share after it.
    auto row = [&](Clock::duration age, std::vector<std::pair<Clock::duration, double>> shares) {
        MinerStats stats;
        stats.connected_instant = now - age;
        for (auto [share_age, difficulty] : shares) stats.recent_shares.emplace_back(now - share_age, difficulty);
        return stats;
    };
    // The window is the time connected, but at most 600 s: 30 s connected divides by 30, 1200 s by
    // 600. A share 601 s old lies outside. Half a second of connection gives 0 instead of a huge
    // rate from a tiny divisor.
    const struct {
        const char* label;
        MinerStats stats;
        double expected;
    } cases[] = {
        {"half a second old", row(500ms, {{100ms, 1024}}), 0.0},
        {"30 s old, 1024 and 2048", row(30s, {{20s, 1024}, {5s, 2048}}), 3072 * two32 / 30},
        {"only share 601 s old, 20 minutes connected", row(1200s, {{601s, 1024}}), 0.0},
        {"a share exactly 600 s old counts", row(1200s, {{600s, 8}}), 8 * two32 / 600},
        {"a share timed after now counts", row(60s, {{-5s, 6}}), 6 * two32 / 60},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(miner_hashrate(c.stats, now), c.expected) << c.label;

    // 4,096 kept shares: the window starts at the oldest of them.
    MinerStats full = row(3600s, {});
    // The miner has been connected for an hour, yet the divisor is 100 and not 600: older shares
    // may have dropped out of a full list, so the time before the oldest kept one must not count.
    for (int i = 0; i < 4096; ++i) full.recent_shares.emplace_back(now - 100s + std::chrono::milliseconds(i), 1.0);
    EXPECT_DOUBLE_EQ(miner_hashrate(full, now), 4096 * two32 / 100);

    MinerStats listed = row(30s, {{20s, 1024}, {5s, 2048}});
    listed.remote = RemoteAddress{boost::asio::ip::make_address("192.0.2.7"), 50000};
    listed.connected_at = 1700000000;
    listed.difficulty = 1024;
    listed.worker = "rig";
    listed.accepted = 2;
    listed.best_share = 5000.5;
    listed.last_share_at = 1700000025;
    pool.put_miner(7, listed);
    // Added after miner 7 but listed before it, since the view orders rows by id. Its own rate is
    // 0, so the pool's total equals that of miner 7.
    pool.put_miner(3, row(500ms, {}));
    pool.set_difficulty(0.015624761581420898);
    const PoolView view = pool.view(now);
    ASSERT_EQ(view.miners.size(), 2u);
    EXPECT_EQ(view.miners[0].id, 3u);
    EXPECT_EQ(view.miners[1].remote, "192.0.2.7");
    EXPECT_DOUBLE_EQ(view.hashrate, 3072 * two32 / 30);
    std::string expected_rate = json::format_float(3072 * two32 / 30);
    EXPECT_EQ(json::to_json(view.miners[1]),
              R"({"id":7,"worker":"rig","address":null,"user_agent":"","remote":"192.0.2.7",)"
              R"("connected_at":1700000000,"difficulty":1024.0,"accepted":2,"rejected":0,"stale":0,)"
              R"("best_share":5000.5,"last_share_at":1700000025,"hashrate":)" +
                  expected_rate + "}");
    const std::string text = json::to_json(view);
    EXPECT_NE(text.find(R"("fee_basis_points":250,)"), std::string::npos);
    EXPECT_NE(text.find(R"("network_difficulty":0.015624761581420898,)"), std::string::npos);
    // JSON has no way to write infinity, so the view shows null for it.
    pool.set_difficulty(std::numeric_limits<double>::infinity());
    EXPECT_NE(json::to_json(pool.view(now)).find(R"("network_difficulty":null,)"), std::string::npos);
}

}  // namespace
}  // namespace ozra::app::stratum_pool::test

// The runs of first uses of addresses come back from the chain store as they
// were written, and only while each is whole, follows the run below it and
// ends on the chain: a run changed in any way is not read, nor any above it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_store {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using test::TempDir;

// The tag in the first byte keeps blocks and addresses apart. The last four bytes hold the
// product, highest byte first; the multiplier is odd, so even after wrapping at 2^32 different
// numbers give different hashes, spread out instead of in rising order.
Hash32 run_test_hash(std::uint32_t n, std::uint8_t tag) {
    Hash32 hash{};
    hash[0] = tag;
    for (int i = 0; i < 4; ++i) hash[31 - i] = static_cast<std::uint8_t>((n * 2246822519u) >> (8 * i));
    return hash;
}

// A chain of 30 blocks named by their height, and another that parts from it
// above height 9.
Hash32 run_block_at(std::uint64_t height) { return run_test_hash(static_cast<std::uint32_t>(height), 0xB0); }
// The bound on the height matters: without it a run ending past the tip would match, since
// run_block_at gives a hash for any height.
bool on_run_chain(std::uint64_t height, const Hash32& hash) { return height < 30 && hash == run_block_at(height); }
// A run ending at height 9 still matches here, while runs ending at 19 or 29 meet a hash with the
// other tag.
bool on_other_run_chain(std::uint64_t height, const Hash32& hash) {
    return height < 30 && hash == (height <= 9 ? run_block_at(height) : run_test_hash(static_cast<std::uint32_t>(height), 0xC0));
}

// 20,000 addresses first named at heights 0 to 9 (two pieces of the first
// run), then 50 at 10 to 29.
FirstUseIndex run_addresses() {
    FirstUseIndex index;
    for (std::uint32_t h = 0; h < 30; ++h) {
        std::vector<Hash32> keys;
        // The first ten heights name 2,000 addresses each, enough to need a second piece; the
        // later ones name two to four each.
        const std::uint32_t count = h < 10 ? 2'000 : 2 + h % 3;
        // Heights are 10,000 numbers apart and no height uses more than 2,000, so no address comes
        // twice and each one noted is a first use.
        for (std::uint32_t i = 0; i < count; ++i) keys.push_back(run_test_hash(h * 10'000 + i, 0xA0));
        index.note(h, keys);
    }
    return index;
}

// Both ends belong to the span: 0 to 9 covers ten heights.
std::vector<FirstUse> entries_between(const FirstUseIndex& index, std::uint64_t from, std::uint64_t to) {
    std::vector<FirstUse> out;
    index.for_each_between(from, to, [&](const FirstUse& entry) { out.push_back(entry); });
    return out;
}

// Ties the run to the chain by the hash of its last block, which is what the reader's chain
// function is asked about.
AddressRun run_over(const FirstUseIndex& index, std::uint64_t from, std::uint64_t to) {
    return {from, to, run_block_at(to), entries_between(index, from, to).size()};
}

// Works through a connection of its own, closed on return, so the store opened afterwards starts
// from the changed file. A failed assertion here ends this helper and not the calling test.
void run_sql_on(const fs::path& path, const std::string& sql) {
    Connection db = Connection::open(path.string()).value();
    auto ran = db.execute_batch(sql.c_str());
    ASSERT_TRUE(ran) << sql << ": " << ran.error().chain();
}

TEST(AddressRuns, ComeBackAsWrittenWhileWholeAndOnTheChain) {
    const FirstUseIndex index = run_addresses();
    // The spans follow each other without a gap, as the reader demands of a run and the one below
    // it.
    const std::vector<AddressRun> written{run_over(index, 0, 9), run_over(index, 10, 19), run_over(index, 20, 29)};
    ASSERT_EQ(written[0].entries, 20'000u);

    TempDir dir;
    const fs::path base = dir / "base.sqlite3";
    {
        // The braces end the store's life before the file is copied for the cases.
        const ConsensusChainStore store = ConsensusChainStore::open(base).value();
        // A run written over replaces it and every run above it.
        ASSERT_TRUE(store.write_address_run(0, run_over(index, 0, 4), index));
        // Covers 5 to 29 for now. Writing run 0 again below, up to height 9, has to remove it, or
        // two runs would claim heights 5 to 9.
        ASSERT_TRUE(store.write_address_run(1, run_over(index, 5, 29), index));
        for (std::size_t n = 0; n < written.size(); ++n) ASSERT_TRUE(store.write_address_run(n, written[n], index));
        const StoredAddressRuns stored = store.read_address_runs(on_run_chain);
        EXPECT_EQ(stored.runs, written);
        // The entries come back as one list, run after run, in the order in which the index gives
        // them.
        std::vector<FirstUse> expected;
        for (const AddressRun& run : written) {
            const auto entries = entries_between(index, run.from_height, run.to_height);
            expected.insert(expected.end(), entries.begin(), entries.end());
        }
        EXPECT_TRUE(stored.entries == expected);
    }

    // The first run's pieces have the ids 0 and 1, and the second run's first piece has 2^32 =
    // 4,294,967,296.
    const std::string piece_of_run_1 = std::to_string(std::int64_t{1} << 32);
    struct Case {
        std::string name;
        std::string sql;
        // How many runs from the bottom are still read; the runs read must equal the first ones
        // written.
        std::size_t runs_read;
        // Preset to the chain the runs were written on, so a case names a chain only when it needs
        // another.
        std::function<bool(std::uint64_t, const Hash32&)> chain = on_run_chain;
    };
    // A fault in the first run leaves nothing to read and a fault in the second leaves one,
    // because the third run is not accepted without the one below it. The swap goes through the
    // ids 1001 and 1000, so the two pieces never need each other's id while it is under way.
    const std::vector<Case> cases{
        {"as written", "", 3},
        {"the chain parted below the second run's end", "", 1, on_other_run_chain},
        {"the first byte of the first run's second piece changed",
         "UPDATE consensus_chain_address_run_pieces SET bytes = CAST(x'00' || substr(bytes, 2) AS BLOB) WHERE id = 1",
         0},
        {"an address of the second run made a height above it",
         "UPDATE consensus_chain_address_run_pieces SET bytes = CAST(substr(bytes, 1, 32) || x'FF' || substr(bytes, 34) "
         "AS BLOB) WHERE id = " + piece_of_run_1,
         1},
        {"the second run's only piece gone", "DELETE FROM consensus_chain_address_run_pieces WHERE id = " + piece_of_run_1, 1},
        {"a piece added to the first run", "INSERT INTO consensus_chain_address_run_pieces(id, bytes) "
                                           "SELECT 2, bytes FROM consensus_chain_address_run_pieces WHERE id = 1", 0},
        {"the first run's pieces swapped",
         "UPDATE consensus_chain_address_run_pieces SET id = CASE id WHEN 0 THEN 1 ELSE 0 END + 1000 WHERE id < 2; "
         "UPDATE consensus_chain_address_run_pieces SET id = id - 1000 WHERE id >= 1000 AND id < 1002",
         0},
        {"the second run's count changed", "UPDATE consensus_chain_address_runs SET entries = entries - 1 WHERE run = 1", 1},
        {"the second run's digest changed", "UPDATE consensus_chain_address_runs SET digest = zeroblob(32) WHERE run = 1", 1},
        {"the second run's span moved", "UPDATE consensus_chain_address_runs SET from_height = 9 WHERE run = 1", 1},
        {"the first run gone", "DELETE FROM consensus_chain_address_runs WHERE run = 0", 0},
        {"the second run gone", "DELETE FROM consensus_chain_address_runs WHERE run = 1", 1},
        {"the runs renumbered", "UPDATE consensus_chain_address_runs SET run = run + 10", 0},
        {"a piece of the second run made text",
         "UPDATE consensus_chain_address_run_pieces SET bytes = CAST(bytes AS TEXT) WHERE id = " + piece_of_run_1, 1},
        {"the first run's count made text", "UPDATE consensus_chain_address_runs SET entries = 'many' WHERE run = 0", 0},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / ("case.sqlite3");
        // The cases share one path, so the copy must overwrite what the case before left there.
        fs::copy_file(base, path, fs::copy_options::overwrite_existing);
        if (!c.sql.empty()) run_sql_on(path, c.sql);
        const ConsensusChainStore store = ConsensusChainStore::open(path).value();
        const StoredAddressRuns stored = store.read_address_runs(c.chain);
        // Stops the test on a wrong count, because the comparison below reads as many elements of
        // the written runs as there are stored ones.
        ASSERT_EQ(stored.runs.size(), c.runs_read) << c.name;
        EXPECT_TRUE(std::equal(stored.runs.begin(), stored.runs.end(), written.begin())) << c.name;
        std::size_t entries = 0;
        // The entries must add up to those of the accepted runs, so nothing from a refused run may
        // slip into the list.
        for (const AddressRun& run : stored.runs) entries += run.entries;
        EXPECT_EQ(stored.entries.size(), entries) << c.name;
    }
}

}  // namespace
}  // namespace ozra::adapters::consensus_store

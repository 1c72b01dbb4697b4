// A new node taking a long chain block by block: the 1,200-block chain of
// node/bench/data submitted through Node::submit_block into a fresh chain
// store, beside a bare SQLite loop that commits the same bytes per block (the
// block row and the metadata row, one transaction each) with the same
// journal and sync settings. Both are wall-clock rates: the commits wait on
// the disk, not on the processor. Each iteration runs both, one after the
// other, so the ratio counter compares them under the same load.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/schema.hpp"
#include "adapters/sqlite/statement.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "app/consensus_node/node.hpp"
#include "bench_network.hpp"
#include "consensus/json_forms.hpp"
#include "consensus/network.hpp"
#include "json/json.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ozra::adapters::consensus_store::ConsensusChainStore;
using ozra::adapters::sqlite::Connection;
using ozra::test::TempDir;

using ozra::testing::NO_CLOCK;

const ozra::testing::ChainFixture& long_chain() {
    static const ozra::testing::ChainFixture fixture =
        ozra::testing::load_chain_fixture(std::string(OZRA_BENCH_DATA) + "/testnet_chain_1200.json");
    return fixture;
}

struct Row {
    std::uint64_t height;
    ozra::Hash32 hash;
    std::string json;
};

// The bytes the store writes for each block, worked out before timing.
std::vector<Row> rows_of(const ozra::testing::ChainFixture& fixture) {
    std::vector<Row> rows;
    for (const auto& block : fixture.main())
        rows.push_back({block.header.height, block.header.hash(), ozra::json::to_json(block)});
    return rows;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for the node to take the whole main chain into a fresh store.
double store_through_node(const fs::path& dir) {
    auto store = ConsensusChainStore::open(dir / "chain.sqlite3").value();
    auto node = ozra::app::consensus_node::Node::open(std::move(store)).value();
    const auto start = Clock::now();
    for (const auto& block : long_chain().main()) {
        if (!node.submit_block(block, NO_CLOCK).value()) throw std::runtime_error("a chain block did not move the tip");
    }
    return seconds_since(start);
}

// Seconds for the bare loop: statements prepared once, one transaction per
// block with its row and the metadata row.
double commit_bare(const fs::path& dir, const std::vector<Row>& rows) {
    Connection db = Connection::open((dir / "chain.sqlite3").string()).value();
    db.execute_batch(ozra::adapters::consensus_store::CHAIN_SCHEMA).value();
    const auto& params = ozra::consensus::chain_params();
    auto block = db.prepare("INSERT INTO consensus_chain_blocks(height, block_hash, block_json) VALUES(?1, ?2, ?3)")
                     .value();
    auto metadata = db.prepare("INSERT INTO consensus_chain_metadata(id, network_id, genesis_hash, height, tip_hash) "
                               "VALUES(1, ?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET height = excluded.height, "
                               "tip_hash = excluded.tip_hash")
                        .value();
    const auto start = Clock::now();
    for (const Row& row : rows) {
        auto tx = ozra::adapters::sqlite::Transaction::begin(db).value();
        block.reset().value();
        block.bind_u64(1, row.height).value();
        block.bind_blob(2, row.hash).value();
        block.bind_blob(3, ozra::as_bytes(row.json)).value();
        block.run().value();
        metadata.reset().value();
        metadata.bind_text(1, params.network_id).value();
        metadata.bind_blob(2, params.genesis_hash).value();
        metadata.bind_u64(3, row.height).value();
        metadata.bind_blob(4, row.hash).value();
        metadata.run().value();
        tx.commit().value();
    }
    return seconds_since(start);
}

void BM_ChainIntakeAgainstBareSqlite(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    const std::vector<Row> rows = rows_of(long_chain());
    const double blocks = static_cast<double>(rows.size());
    double node_seconds = 0;
    double bare_seconds = 0;
    for (auto _ : state) {
        TempDir node_dir;
        TempDir bare_dir;
        const double node = store_through_node(node_dir.path());
        const double bare = commit_bare(bare_dir.path(), rows);
        node_seconds += node;
        bare_seconds += bare;
        state.SetIterationTime(node);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["node_blocks_per_s"] = blocks * iterations / node_seconds;
    state.counters["bare_blocks_per_s"] = blocks * iterations / bare_seconds;
    state.counters["node_over_bare"] = bare_seconds / node_seconds;
}
BENCHMARK(BM_ChainIntakeAgainstBareSqlite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

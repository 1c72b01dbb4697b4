// Chain store: saving one new block on top of a large stored chain, and
// loading the fixture chain split into reading the rows and validating them.
// Each store figure stands beside the bare SQLite work it cannot go below.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "../tests/support/chain_fixture.hpp"
#include "bench_network.hpp"
#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/sqlite/statement.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "consensus/chain.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ozra::test::TempDir;
using ozra::adapters::consensus_store::ConsensusChainStore;
using ozra::adapters::sqlite::Connection;
using ozra::consensus::Chain;

using ozra::testing::NO_CLOCK;
constexpr int STORED_ROWS = 10'000;

Chain chain_of(const ConsensusChainStore& store, std::size_t blocks) {
    Chain chain = store.new_chain().value();
    for (const auto& block : ozra::testing::chain_fixture().main().first(blocks)) (void)chain.submit(block, NO_CLOCK);
    return chain;
}

// Fills the block table up to 10,000 rows: rows below height 0 with block-sized
// texts stand for the older part of a long chain (the ancestor search never
// reaches them; they make the table and its indexes as large as a real one).
void pad_store(const fs::path& path, std::size_t row_bytes) {
    Connection db = Connection::open(path.string()).value();
    auto tx = ozra::adapters::sqlite::Transaction::begin(db).value();
    std::mt19937_64 random(7);
    const std::string text(row_bytes, 'x');
    auto insert = db.prepare("INSERT INTO consensus_chain_blocks(height, block_hash, block_json) VALUES(?1, ?2, ?3)")
                      .value();
    const int real_rows = static_cast<int>(ozra::testing::chain_fixture().main_length);
    for (int i = 1; i <= STORED_ROWS - real_rows; ++i) {
        ozra::Hash32 hash;
        for (auto& byte : hash) byte = static_cast<std::uint8_t>(random());
        insert.reset().value();
        insert.bind_i64(1, -i).value();
        insert.bind_blob(2, hash).value();
        insert.bind_blob(3, ozra::as_bytes(text)).value();
        insert.run().value();
    }
    tx.commit().value();
}

void BM_ChainStoreSaveOneBlock(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    const auto& fixture = ozra::testing::chain_fixture();
    TempDir dir;
    const fs::path path = dir.path() / "chain.sqlite3";
    const ConsensusChainStore store = ConsensusChainStore::open(path).value();
    const Chain shorter = chain_of(store, fixture.main_length - 1);
    const Chain longer = chain_of(store, fixture.main_length);
    store.save(longer).value();
    pad_store(path, 1200);
    for (auto _ : state) {
        state.PauseTiming();
        store.save(shorter).value();
        state.ResumeTiming();
        store.save(longer).value();  // one block row and the metadata row
    }
}
BENCHMARK(BM_ChainStoreSaveOneBlock)->Unit(benchmark::kMillisecond);

// Baseline: one durable transaction with one row upsert on the same table.
void BM_SqliteOneRowTransaction(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    const auto& fixture = ozra::testing::chain_fixture();
    TempDir dir;
    const fs::path path = dir.path() / "chain.sqlite3";
    const ConsensusChainStore store = ConsensusChainStore::open(path).value();
    store.save(chain_of(store, fixture.main_length)).value();
    pad_store(path, 1200);
    const std::string text(1200, 'y');
    for (auto _ : state) {
        Connection db = Connection::open(path.string()).value();
        auto tx = ozra::adapters::sqlite::Transaction::begin(db).value();
        auto upsert = db.prepare("INSERT INTO consensus_chain_blocks(height, block_hash, block_json) VALUES(?1, "
                                 "randomblob(32), ?2) ON CONFLICT(height) DO UPDATE SET block_json = excluded.block_json")
                          .value();
        upsert.bind_i64(1, 1'000'000).value();
        upsert.bind_blob(2, ozra::as_bytes(text)).value();
        upsert.run().value();
        tx.commit().value();
    }
}
BENCHMARK(BM_SqliteOneRowTransaction)->Unit(benchmark::kMillisecond);

struct SavedFixture {
    TempDir dir;
    fs::path path = dir.path() / "chain.sqlite3";
    ConsensusChainStore store = ConsensusChainStore::open(path).value();
    SavedFixture() {
        const auto& fixture = ozra::testing::chain_fixture();
        Chain chain = chain_of(store, fixture.main_length);
        for (const auto& block : fixture.side()) (void)chain.submit(block, NO_CLOCK);
        store.save(chain).value();
    }
};

void BM_ChainStoreLoad(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    SavedFixture saved;
    for (auto _ : state) benchmark::DoNotOptimize(saved.store.load().value());
}
BENCHMARK(BM_ChainStoreLoad)->Unit(benchmark::kMillisecond);

// The store-reading part of a load: every row read and decoded.
void BM_ChainStoreLoadReading(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    SavedFixture saved;
    for (auto _ : state) {
        Connection db = Connection::open(saved.path.string()).value();
        benchmark::DoNotOptimize(ozra::adapters::consensus_store::read_blocks(db).value());
    }
}
BENCHMARK(BM_ChainStoreLoadReading)->Unit(benchmark::kMillisecond);

// The validation part of a load: the decoded blocks replayed through Chain::submit.
void BM_ChainStoreLoadValidation(benchmark::State& state) {
    if (!ozra::bench::require_testnet(state)) return;
    SavedFixture saved;
    Connection db = Connection::open(saved.path.string()).value();
    const auto blocks = ozra::adapters::consensus_store::read_blocks(db).value();
    for (auto _ : state) {
        Chain chain = Chain::from_genesis().value();
        for (std::size_t i = 1; i < blocks.size(); ++i) (void)chain.submit(blocks[i], NO_CLOCK);
        benchmark::DoNotOptimize(chain.tip_hash());
    }
}
BENCHMARK(BM_ChainStoreLoadValidation)->Unit(benchmark::kMillisecond);

}  // namespace

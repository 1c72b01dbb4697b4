// Loading the stored chain at start-up: the metadata row, then the chain
// resumed from what this node stored or replayed from the block rows.

#include "adapters/consensus_store/chain_store.hpp"

#include "consensus/chain.hpp"

#include <limits>
#include <memory>
#include <string>

#include "adapters/consensus_store/restart.hpp"
#include "adapters/consensus_store/store_session.hpp"
#include "adapters/sqlite/statement.hpp"
#include "adapters/sqlite/statement_cache.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "consensus/network.hpp"

namespace ozra::adapters::consensus_store {

using consensus::Chain;
using consensus::HeartbeatBlock;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::StatementCache;

namespace {

Outcome<std::optional<StoredMetadata>> read_metadata(Connection& db) {
    Statement query =
        OZRA_TRY(db.prepare("SELECT network_id, genesis_hash, height, tip_hash FROM consensus_chain_metadata "
                            "WHERE id = 1"));
    if (!OZRA_TRY(query.step())) return std::optional<StoredMetadata>{};
    StoredMetadata row;
    row.network_id = OZRA_TRY(query.column_text(0));
    row.genesis_hash = OZRA_TRY(query.column_blob_copy(1));
    row.height = OZRA_TRY(query.column_u64(2));
    row.tip_hash = OZRA_TRY(query.column_blob_copy(3));
    return std::optional<StoredMetadata>{std::move(row)};
}

}  // namespace

Outcome<Chain> ConsensusChainStore::new_chain() const {
    auto genesis = Chain::from_genesis();
    if (!genesis) return Unexpected{Error(genesis.error()).context("constructing pinned genesis")};
    Chain chain = std::move(genesis).value();
    auto store = std::make_shared<ConsensusChainStore>(*this);
    chain.set_state_archive(store);
    chain.set_stored_blocks(std::move(store));
    return chain;
}

Outcome<std::optional<Chain>> ConsensusChainStore::load(LoadMethod method) const {
    auto identify = [](Connection& db, StatementCache&) -> Outcome<std::optional<StoredMetadata>> {
        const std::optional<StoredMetadata> metadata = OZRA_TRY_CONTEXT(read_metadata(db), "loading chain metadata");
        if (!metadata) return metadata;
        const auto& params = consensus::chain_params();
        if (metadata->network_id != params.network_id || !equals_hash(metadata->genesis_hash, params.genesis_hash))
            return fail("stored chain does not identify " + std::string(params.display_name));
        return metadata;
    };
    session_->resumed = false;
    const std::optional<StoredMetadata> metadata = OZRA_TRY(session_->run(path_, identify));
    if (!metadata) {
        OZRA_TRY(new_chain());
        return std::optional<Chain>{};
    }
    if (method == LoadMethod::resume) {
        if (std::optional<Chain> resumed = resume(*metadata)) {
            session_->resumed = true;
            return resumed;
        }
    }
    Chain chain = OZRA_TRY(replay(*metadata));
    // The rows have just passed every check: the next start may trust them.
    // A store that cannot take the seal is replayed again next time.
    (void)session_->run(path_, [&](Connection& db, StatementCache&) { return reseal_rows(db, *metadata); });
    return std::optional<Chain>{std::move(chain)};
}

bool ConsensusChainStore::last_load_resumed() const { return session_->resumed; }

Outcome<Chain> ConsensusChainStore::replay(const StoredMetadata& metadata) const {
    // The rows are read under the store's lock; the replay runs without it,
    // since the chain archives checkpoint states through this same store.
    auto read = [&](Connection& db, StatementCache&) -> Outcome<std::vector<HeartbeatBlock>> {
        std::vector<HeartbeatBlock> blocks = OZRA_TRY(read_blocks(db));
        // The replay archives checkpoint states afresh as the chain prunes
        // them. One transaction: one commit (a journal written and synced)
        // instead of one per table.
        auto clear = [&]() -> Status {
            sqlite::Transaction transaction = OZRA_TRY(sqlite::Transaction::begin_immediate(db));
            OZRA_TRY(db.execute_batch("DELETE FROM consensus_chain_checkpoints; "
                                      "DELETE FROM consensus_chain_checkpoint_digests"));
            return transaction.commit();
        };
        OZRA_TRY_CONTEXT(clear(), "clearing checkpoints");
        return blocks;
    };
    std::vector<HeartbeatBlock> blocks = OZRA_TRY(session_->run(path_, read));
    // The chain is made once the rows have been read: rows that do not read
    // need none.
    Chain chain = OZRA_TRY(new_chain());
    const auto& params = consensus::chain_params();

    const std::size_t rows = blocks.size();
    for (HeartbeatBlock& block : blocks) {
        const std::uint64_t height = block.header.height;
        if (height == 0) {
            if (block.header.hash() != params.genesis_hash) return fail("stored genesis does not match the pinned block");
            continue;
        }
        auto submitted = chain.submit(std::move(block), std::numeric_limits<std::uint64_t>::max());
        if (!submitted)
            return Unexpected{Error(submitted.error()).context("validating stored block " + std::to_string(height))};
    }

    if (metadata.height == std::numeric_limits<std::uint64_t>::max()) return fail("stored height overflow");
    if (rows != metadata.height + 1 || chain.tip().height != metadata.height ||
        !equals_hash(metadata.tip_hash, chain.tip().block_hash))
        return fail("stored metadata does not match replayed chain");
    return chain;
}

}  // namespace ozra::adapters::consensus_store

// What a running node does with its chain store: it saves the active chain
// after each change, and reads back the blocks the chain let go, from the
// file at the path or, when that file was replaced under the node, from the
// file that was there before.

#include "adapters/consensus_store/chain_store.hpp"

#include "consensus/chain.hpp"

#include <memory>
#include <string>
#include <system_error>

#include "adapters/consensus_store/restart.hpp"
#include "adapters/consensus_store/row_digest.hpp"
#include "adapters/consensus_store/store_session.hpp"
#include "adapters/sqlite/statement.hpp"
#include "adapters/sqlite/statement_cache.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "base/line_writer.hpp"
#include "consensus/active_chain_walk.hpp"
#include "consensus/json_forms.hpp"
#include "consensus/network.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_store {

using consensus::Chain;
using consensus::HeartbeatBlock;
using sqlite::Connection;
using sqlite::StatementCache;

bool StoreSession::former_readable(const std::filesystem::path& path) {
    if (!former) return false;
    // Back at the path, the file is the kept connection's again; a read held
    // on it would keep every save from committing.
    if (former->main_file_identity(path.string())) {
        drop_former();
        return false;
    }
    std::error_code missing;
    return !std::filesystem::exists(path.string() + "-journal", missing) && !missing;
}

bool StoreSession::begin_former_read(const std::filesystem::path& path) {
    if (!former_readable(path)) return false;
    auto begun = [&]() -> Status {
        OZRA_TRY(former->execute("BEGIN"));
        sqlite::Statement first = OZRA_TRY(former->prepare("SELECT height FROM consensus_chain_blocks LIMIT 1"));
        OZRA_TRY(first.step());
        return {};
    }();
    if (!begun) end_former_read();
    return static_cast<bool>(begun);
}

void StoreSession::end_former_read() {
    if (former) (void)former->execute("ROLLBACK");
}

namespace {

// Whether the active chain descends from the pinned genesis. The walk down
// the parent links stops early at `rooted`, a block already followed down to
// that genesis, so that a save after one new block costs one step, not the
// chain's height.
Status check_genesis(const Chain& chain, const std::optional<Hash32>& rooted) {
    Hash32 hash = chain.tip_hash();
    const consensus::IndexedBlock* block = chain.indexed(hash);
    if (block && rooted && hash == *rooted) return {};
    while (block && block->height > 0) {
        if (!block->parent) return fail("chain has no genesis block");
        if (rooted && *block->parent == *rooted && chain.indexed(*rooted)) return {};
        hash = *block->parent;
        block = chain.indexed(hash);
    }
    if (!block) return fail("chain has no genesis block");
    if (hash != consensus::chain_params().genesis_hash)
        return fail("refusing to persist a chain with an unknown genesis");
    return {};
}

// The height of the highest stored row that holds the active chain's block at
// its height, if any.
Outcome<std::optional<std::uint64_t>> stored_common_ancestor(Connection& db, StatementCache& statements,
                                                             const Chain& chain) {
    StatementCache::Use query = OZRA_TRY_CONTEXT(
        statements.use(db, "SELECT height, block_hash FROM consensus_chain_blocks WHERE height <= ?1 "
                           "ORDER BY height DESC"),
        "preparing stored common-ancestor query");
    OZRA_TRY_CONTEXT(query->bind_u64(1, chain.tip().height), "querying stored common ancestor");
    consensus::ActiveChainWalk walk(chain);
    while (OZRA_TRY_CONTEXT(query->step(), "reading stored common ancestor")) {
        const std::uint64_t height = OZRA_TRY_CONTEXT(query->column_u64(0), "reading stored common ancestor");
        const ByteView hash = OZRA_TRY_CONTEXT(query->column_blob(1), "reading stored common ancestor");
        const Hash32* active = walk.at(height);
        if (active && equals_hash(hash, *active)) return std::optional<std::uint64_t>{height};
    }
    return std::optional<std::uint64_t>{};
}

// `text` is a buffer the caller reuses from row to row; `digest`, the rows'
// digest up to the row below, moves on to this one.
Status write_block_row(Connection& db, StatementCache& statements, const HeartbeatBlock& block, std::string& text,
                       Hash32& digest) {
    text.clear();
    json::append(text, block);
    if (text.size() > MAX_STORED_BLOCK_JSON) return fail("serialized block exceeds storage decoding limit");
    const Hash32 hash = block.header.hash();
    const std::uint64_t height = block.header.height;
    auto context = [&] { return "persisting block " + std::to_string(height); };
    StatementCache::Use upsert = OZRA_TRY_CONTEXT(
        statements.use(db, "INSERT INTO consensus_chain_blocks(height, block_hash, block_json) VALUES(?1, ?2, ?3) "
                           "ON CONFLICT(height) DO UPDATE SET block_hash = excluded.block_hash, "
                           "block_json = excluded.block_json"),
        context());
    OZRA_TRY_CONTEXT(upsert->bind_u64(1, height), context());
    OZRA_TRY_CONTEXT(upsert->bind_blob(2, hash), context());
    OZRA_TRY_CONTEXT(upsert->bind_blob(3, as_bytes(text)), context());
    OZRA_TRY_CONTEXT(upsert->run(), context());
    digest = next_row_digest(digest, height, hash, as_bytes(text));
    OZRA_TRY_CONTEXT(write_row_digest(db, statements, height, digest), context());
    return {};
}

Status write_metadata(Connection& db, StatementCache& statements, const consensus::ConsensusState& tip) {
    const auto& params = consensus::chain_params();
    auto write = [&]() -> Status {
        StatementCache::Use upsert = OZRA_TRY(statements.use(
            db, "INSERT INTO consensus_chain_metadata(id, network_id, genesis_hash, height, tip_hash) "
                "VALUES(1, ?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET network_id = excluded.network_id, "
                "genesis_hash = excluded.genesis_hash, height = excluded.height, tip_hash = excluded.tip_hash"));
        OZRA_TRY(upsert->bind_text(1, params.network_id));
        OZRA_TRY(upsert->bind_blob(2, params.genesis_hash));
        OZRA_TRY(upsert->bind_u64(3, tip.height));
        OZRA_TRY(upsert->bind_blob(4, tip.block_hash));
        return upsert->run();
    };
    OZRA_TRY_CONTEXT(write(), "persisting chain metadata");
    return {};
}

// The seal of the rows' digest and the metadata row just written; none
// deletes it, so that the next start replays the chain.
Status write_seal(Connection& db, StatementCache& statements, const std::optional<Hash32>& rows,
                  const consensus::ConsensusState& tip) {
    if (!rows) return db.execute("DELETE FROM consensus_chain_seal");
    const auto& params = consensus::chain_params();
    const Hash32 seal = chain_seal(*rows, params.network_id, params.genesis_hash, tip.height, tip.block_hash);
    StatementCache::Use upsert = OZRA_TRY(statements.use(
        db, "INSERT INTO consensus_chain_seal(id, digest) VALUES(1, ?1) ON CONFLICT(id) DO UPDATE SET "
            "digest = excluded.digest"));
    OZRA_TRY(upsert->bind_blob(1, seal));
    return upsert->run();
}


// The stored block at that height when it is the block of that hash.
Outcome<std::optional<HeartbeatBlock>> read_block_row(Connection& db, StatementCache& statements,
                                                      std::uint64_t height, const Hash32& hash) {
    StatementCache::Use query =
        OZRA_TRY(statements.use(db, "SELECT block_hash, block_json FROM consensus_chain_blocks WHERE height = ?1"));
    OZRA_TRY(query->bind_u64(1, height));
    if (!OZRA_TRY(query->step())) return std::optional<HeartbeatBlock>{};
    const ByteView stored_hash = OZRA_TRY(query->column_blob(0));
    const ByteView text = OZRA_TRY(query->column_blob(1));
    if (!equals_hash(stored_hash, hash) || text.size() > MAX_STORED_BLOCK_JSON) return std::optional<HeartbeatBlock>{};
    auto block = json::parse<HeartbeatBlock>(as_text(text));
    if (!block || block->header.height != height || block->header.hash() != hash)
        return std::optional<HeartbeatBlock>{};
    return std::optional<HeartbeatBlock>{std::move(block).value()};
}

// The block as the file replaced under the store holds it, if it does; a
// failure there is that file's, not the store's.
std::optional<HeartbeatBlock> read_former_row(StoreSession& session, std::uint64_t height, const Hash32& hash) {
    auto found = read_block_row(*session.former, session.former_statements, height, hash);
    return found ? std::move(*found) : std::nullopt;
}

}  // namespace

Status ConsensusChainStore::save(const Chain& chain) const {
    StoreSession& session = *session_;
    return session.run(path_, [&](Connection& db, StatementCache& statements) -> Status {
        struct FormerRead {
            StoreSession& session;
            bool begun;
            ~FormerRead() {
                if (begun) session.end_former_read();
            }
        } former_read{session, session.begin_former_read(path_)};
        sqlite::Transaction transaction = OZRA_TRY_CONTEXT(sqlite::Transaction::begin(db), "starting chain save");
        OZRA_TRY(check_genesis(chain, session.rooted_tip));

        const std::optional<std::uint64_t> ancestor = OZRA_TRY(stored_common_ancestor(db, statements, chain));
        if (ancestor) {
            StatementCache::Use drop =
                OZRA_TRY(statements.use(db, "DELETE FROM consensus_chain_blocks WHERE height > ?1"));
            OZRA_TRY(drop->bind_u64(1, *ancestor));
            OZRA_TRY(drop->run());
        } else {
            OZRA_TRY(db.execute("DELETE FROM consensus_chain_blocks"));
        }
        // The rows' digest goes on from the ancestor's; without it (a store
        // written before digests were kept) the chain is left unsealed.
        std::optional<Hash32> digest = NO_ROWS_DIGEST;
        if (ancestor) digest = OZRA_TRY_CONTEXT(read_row_digest(db, statements, *ancestor), "reading row digest");
        OZRA_TRY(drop_row_digests_above(db, statements, ancestor));
        std::string text;
        Hash32 running = digest.value_or(NO_ROWS_DIGEST);
        // The rows above the ancestor are of blocks the chain still holds,
        // as it lets a block go only once a save stored it; when the file was
        // replaced under the node, those it let go are read from the file
        // that was there, and are lost if that file was rewritten in place.
        for (const auto& [hash, entry] : chain.canonical_entries_after(ancestor)) {
            if (entry->body) {
                OZRA_TRY(write_block_row(db, statements, *entry->body, text, running));
                continue;
            }
            std::optional<HeartbeatBlock> former;
            if (former_read.begun) former = read_former_row(session, entry->height, hash);
            if (!former) {
                return fail("persisting block " + std::to_string(entry->height) +
                            ": block no longer held, and the chain database was changed under the node; a restart "
                            "resumes from what it holds");
            }
            OZRA_TRY(write_block_row(db, statements, *former, text, running));
        }
        OZRA_TRY(write_metadata(db, statements, chain.tip()));
        OZRA_TRY_CONTEXT(write_seal(db, statements, digest ? std::optional(running) : std::nullopt, chain.tip()),
                         "persisting chain seal");
        OZRA_TRY_CONTEXT(transaction.commit(), "committing chain save");
        session.rooted_tip = chain.tip_hash();
        if (former_read.begun) session.end_former_read();
        former_read.begun = false;
        session.drop_former();
        return {};
    });
}

std::optional<HeartbeatBlock> ConsensusChainStore::stored_block(std::uint64_t height, const Hash32& hash) {
    StoreSession& session = *session_;
    auto read = [&](Connection& db, StatementCache& statements) -> Outcome<std::optional<HeartbeatBlock>> {
        std::optional<HeartbeatBlock> found = OZRA_TRY(read_block_row(db, statements, height, hash));
        if (!found && session.former_readable(path_)) found = read_former_row(session, height, hash);
        return found;
    };
    auto found = session.run(path_, read);
    if (!found) {
        print_error_line("reading stored block " + std::to_string(height) + " failed: " + found.error().chain());
        return std::nullopt;
    }
    return std::move(found).value();
}

}  // namespace ozra::adapters::consensus_store

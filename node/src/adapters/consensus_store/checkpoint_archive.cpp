// The StateArchive side of the chain store: checkpoint states in
// consensus_chain_checkpoints. Failures never reach the chain; they are
// printed as one line on standard error.

#include <string>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/checkpoint_blob.hpp"
#include "adapters/consensus_store/store_session.hpp"
#include "adapters/sqlite/blob_writer.hpp"
#include "adapters/sqlite/statement.hpp"
#include "adapters/sqlite/statement_cache.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "base/line_writer.hpp"

namespace ozra::adapters::consensus_store {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::StatementCache;

namespace {

// The deletes in both tables share one transaction, so a checkpoint and its digest row go
// together. An early return on an error never reaches the commit.
Status trim_in(Connection& db, const std::function<bool(std::uint64_t)>& keep) {
    sqlite::Transaction transaction = OZRA_TRY_CONTEXT(sqlite::Transaction::begin(db), "starting checkpoint trim");
    // The heights are gathered first, and the query ends with its block, because SQLite leaves it
    // undefined what a running SELECT sees of rows deleted from its own table.
    std::vector<std::uint64_t> heights;
    {
        // Rows are keyed by block hash, so competing blocks can share a height. DISTINCT asks
        // `keep` once for them: two states at height 120 give one entry here, and one delete below
        // removes both.
        Statement query = OZRA_TRY(db.prepare("SELECT DISTINCT height FROM consensus_chain_checkpoints"));
        while (OZRA_TRY_CONTEXT(query.step(), "reading checkpoint heights"))
            heights.push_back(OZRA_TRY_CONTEXT(query.column_u64(0), "reading checkpoint heights"));
    }
    for (std::uint64_t height : heights) {
        if (keep(height)) continue;
        Statement drop = OZRA_TRY(db.prepare("DELETE FROM consensus_chain_checkpoints WHERE height = ?1"));
        OZRA_TRY(drop.bind_u64(1, height));
        OZRA_TRY(drop.run());
        // put() writes the same height into both tables, so the same condition finds the digests
        // that belong to the dropped states.
        Statement forget = OZRA_TRY(db.prepare("DELETE FROM consensus_chain_checkpoint_digests WHERE height = ?1"));
        OZRA_TRY(forget.bind_u64(1, height));
        OZRA_TRY(forget.run());
    }
    OZRA_TRY_CONTEXT(transaction.commit(), "committing checkpoint trim");
    return {};
}

}  // namespace

// Writes or overwrites the state's row. The size is worked out up front because SQLite cannot
// resize a blob through an incremental write. The session may run `store` a second time on a fresh
// connection, so the row id, the offset and the digest are locals that start anew in each attempt.
void ConsensusChainStore::put(const consensus::ConsensusState& state) {
    const std::size_t size = checkpoint_size(state);
    auto store = [&](Connection& db, StatementCache& statements) -> Status {
        auto upsert = [&]() -> Status {
            // The row takes a blob of zeros of the state's size, which the
            // encoding then overwrites piece by piece: a state of thousands of
            // outputs is hundreds of KB, and neither we nor SQLite hold it
            // whole. The blob's own checksum, kept apart, tells a restart that
            // the blob is still the one written here.
            sqlite::Transaction transaction = OZRA_TRY(sqlite::Transaction::begin(db));
            std::int64_t rowid = 0;
            {
                // RETURNING gives the row id for an insert and for an update alike; SQLite's last
                // insert row id would not change when an already archived block is stored again.
                StatementCache::Use statement = OZRA_TRY(statements.use(
                    db, "INSERT INTO consensus_chain_checkpoints(block_hash, height, state) "
                        "VALUES(?1, ?2, zeroblob(?3)) ON CONFLICT(block_hash) DO UPDATE SET "
                        "height = excluded.height, state = excluded.state RETURNING rowid"));
                OZRA_TRY(statement->bind_blob(1, state.block_hash));
                OZRA_TRY(statement->bind_u64(2, state.height));
                OZRA_TRY(statement->bind_u64(3, size));
                // One step is enough: SQLite makes all the changes of the statement before it
                // hands back the first RETURNING row.
                if (!OZRA_TRY(statement->step())) return fail("the stored row was not returned");
                rowid = OZRA_TRY(statement->column_i64(0));
            }
            Hash32 digest;
            {
                // An open blob counts as a statement in progress: it is closed before the commit.
                sqlite::BlobWriter blob =
                    OZRA_TRY(sqlite::BlobWriter::open(db, "consensus_chain_checkpoints", "state", rowid));
                // The offset of the next piece: pieces of 1000 and 300 bytes go to offsets 0 and
                // 1000, and leave 1300 to compare with `size`.
                std::uint64_t written = 0;
                digest = OZRA_TRY(encode_checkpoint_in_pieces(state, [&](ByteView piece) -> Status {
                    OZRA_TRY(blob.write(written, piece));
                    written += piece.size();
                    return {};
                }));
                // A shorter encoding would leave zeros at the end of the blob, so a mismatch
                // returns before the commit.
                if (written != size) return fail("checkpoint state encoded to another size than announced");
            }
            // This digest is also the one that ends the blob. Stored in the same transaction, it
            // cannot be committed without the blob it describes.
            StatementCache::Use digest_row = OZRA_TRY(statements.use(
                db, "INSERT INTO consensus_chain_checkpoint_digests(block_hash, height, digest) VALUES(?1, ?2, ?3) "
                    "ON CONFLICT(block_hash) DO UPDATE SET height = excluded.height, digest = excluded.digest"));
            OZRA_TRY(digest_row->bind_blob(1, state.block_hash));
            OZRA_TRY(digest_row->bind_u64(2, state.height));
            OZRA_TRY(digest_row->bind_blob(3, digest));
            OZRA_TRY(digest_row->run());
            return transaction.commit();
        };
        OZRA_TRY_CONTEXT(upsert(), "persisting checkpoint state");
        return {};
    };
    if (auto stored = session_->run(path_, store); !stored)
        print_error_line("archiving checkpoint state " + std::to_string(state.height) + " failed: " + stored.error().chain());
}

// A missing row is a success holding none, while a blob that does not decode is an error. Decoding
// happens after the session's run, so a damaged blob is not taken for a failing connection and
// read again.
Outcome<std::optional<consensus::ConsensusState>> ConsensusChainStore::read_checkpoint(
    const Hash32& block_hash) const {
    auto read = [&](Connection& db, StatementCache& statements) -> Outcome<std::optional<Bytes>> {
        auto query = [&]() -> Outcome<std::optional<Bytes>> {
            StatementCache::Use statement =
                OZRA_TRY(statements.use(db, "SELECT state FROM consensus_chain_checkpoints WHERE block_hash = ?1"));
            OZRA_TRY(statement->bind_blob(1, block_hash));
            if (!OZRA_TRY(statement->step())) return std::optional<Bytes>{};
            // The bytes are copied because SQLite's column memory does not outlive the statement's
            // use, and they are decoded after it.
            return std::optional<Bytes>{OZRA_TRY(statement->column_blob_copy(0))};
        };
        return OZRA_TRY_CONTEXT(query(), "reading checkpoint state");
    };
    const std::optional<Bytes> blob = OZRA_TRY(session_->run(path_, read));
    if (!blob) return std::optional<consensus::ConsensusState>{};
    return std::optional<consensus::ConsensusState>{OZRA_TRY(decode_checkpoint(*blob))};
}

// The caller gets none both for a state never archived and for a failed read; only the failure
// prints a line.
std::optional<consensus::ConsensusState> ConsensusChainStore::get(const Hash32& block_hash) {
    auto state = read_checkpoint(block_hash);
    if (!state) {
        print_error_line("reading checkpoint state failed: " + state.error().chain());
        return std::nullopt;
    }
    return std::move(state).value();
}

// When the session repeats a failed trim, `keep` is asked about the same heights again, so its
// answers must not depend on how often it is called.
Status ConsensusChainStore::trim_checkpoints(const std::function<bool(std::uint64_t)>& keep) const {
    return session_->run(path_, [&](Connection& db, StatementCache&) -> Status { return trim_in(db, keep); });
}

void ConsensusChainStore::retain(const std::function<bool(std::uint64_t)>& keep) {
    if (auto trimmed = trim_checkpoints(keep); !trimmed)
        print_error_line("trimming checkpoint states failed: " + trimmed.error().chain());
}

}  // namespace ozra::adapters::consensus_store

// The runs of first uses of addresses in the chain store (address_runs.hpp).

#include "adapters/consensus_store/address_runs.hpp"

#include <algorithm>
#include <string>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/restart.hpp"
#include "adapters/consensus_store/store_session.hpp"
#include "adapters/sqlite/statement.hpp"
#include "adapters/sqlite/statement_cache.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "base/line_writer.hpp"
#include "base/sha256.hpp"

namespace ozra::adapters::consensus_store {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::StatementCache;

namespace {

constexpr std::size_t ENTRY_BYTES = 40;        // the address, then the height as 8 bytes little-endian
constexpr std::size_t PIECE_ENTRIES = 16'384;  // 640 KiB a piece: a run is never whole in memory as bytes
// Run n owns the ids from n * 2^32 up to just before (n + 1) * 2^32, so run 2 starts at
// 8,589,934,592. Ordering pieces by id therefore orders them by run and then by position.
constexpr std::int64_t PIECES_PER_RUN = std::int64_t{1} << 32;

// Reader and writer both start here, so the field order is part of the stored format. Hashing the
// number and the head fields first ties the pieces to their head: pieces under another run number,
// or a changed height or count, give another digest.
Sha256 run_digest_start(std::uint64_t number, const AddressRun& run) {
    Sha256 sha;
    sha.update(as_bytes("OZRA-ADDRESS-RUN"));
    sha.update_u64(number);
    sha.update_u64(run.from_height);
    sha.update_u64(run.to_height);
    sha.update(run.to_hash);
    sha.update_u64(run.entries);
    return sha;
}

// Height 258 becomes the bytes 2, 1 and six zeros after the key.
void put_entry(Bytes& out, const FirstUse& entry) {
    out.insert(out.end(), entry.key.begin(), entry.key.end());
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(entry.height >> (8 * i)));
}

// The reverse of put_entry. The caller must provide ENTRY_BYTES readable bytes; read_run does so
// by refusing pieces that are not a whole number of entries.
FirstUse entry_at(const std::uint8_t* bytes) {
    FirstUse entry;
    std::copy(bytes, bytes + entry.key.size(), entry.key.begin());
    for (int i = 7; i >= 0; --i) entry.height = (entry.height << 8) | bytes[32 + i];
    return entry;
}

bool hash_from(ByteView stored, Hash32& hash) {
    if (stored.size() != hash.size()) return false;
    std::copy(stored.begin(), stored.end(), hash.begin());
    return true;
}

struct RunHead {
    AddressRun run;
    Hash32 digest{};
};

// The heads of the runs that follow on from each other from height 0 and end
// on the chain, from the lowest up to the first that does not.
Outcome<std::vector<RunHead>> read_heads(Connection& db, const ChainHashAt& on_chain) {
    std::vector<RunHead> heads;
    Statement query = OZRA_TRY(db.prepare(
        "SELECT run, from_height, to_height, to_hash, entries, digest FROM consensus_chain_address_runs ORDER BY run"));
    using sqlite::ColumnType;
    while (OZRA_TRY(query.step())) {
        // A column of the wrong type ends the list and keeps the heads found so far, whereas an
        // error from a column read would fail the whole call.
        for (int column : {0, 1, 2, 4})
            if (query.column_type(column) != ColumnType::integer) return heads;
        for (int column : {3, 5})
            if (query.column_type(column) != ColumnType::blob) return heads;
        RunHead head;
        AddressRun& run = head.run;
        const std::uint64_t number = OZRA_TRY(query.column_u64(0));
        run.from_height = OZRA_TRY(query.column_u64(1));
        run.to_height = OZRA_TRY(query.column_u64(2));
        run.entries = OZRA_TRY(query.column_u64(4));
        // After a run over heights 0 to 99 the next must start at exactly 100, so the accepted
        // runs leave no gap and no overlap.
        const bool follows = heads.empty() ? run.from_height == 0 : run.from_height == heads.back().run.to_height + 1;
        // The run number must equal its position, so a missing number ends the list too. The chain
        // is asked last, for heads that passed the other checks.
        if (number != heads.size() || !follows || run.to_height < run.from_height ||
            !hash_from(OZRA_TRY(query.column_blob(3)), run.to_hash) ||
            !hash_from(OZRA_TRY(query.column_blob(5)), head.digest) || !on_chain(run.to_height, run.to_hash))
            break;
        heads.push_back(head);
    }
    return heads;
}

// Appends the run's entries; false when they are not exactly as written.
Outcome<bool> read_run(Connection& db, std::uint64_t number, const RunHead& head, std::vector<FirstUse>& out) {
    const AddressRun& run = head.run;
    Statement pieces = OZRA_TRY(db.prepare(
        "SELECT id, bytes FROM consensus_chain_address_run_pieces WHERE id BETWEEN ?1 AND ?2 ORDER BY id"));
    const std::int64_t first = static_cast<std::int64_t>(number) * PIECES_PER_RUN;
    OZRA_TRY(pieces.bind_i64(1, first));
    OZRA_TRY(pieces.bind_i64(2, first + PIECES_PER_RUN - 1));
    Sha256 sha = run_digest_start(number, run);
    const std::size_t start = out.size();
    std::int64_t expected_id = first;
    while (OZRA_TRY(pieces.step())) {
        if (pieces.column_type(1) != sqlite::ColumnType::blob) return false;
        const ByteView bytes = OZRA_TRY(pieces.column_blob(1));
        // Ids must be consecutive from the run's first. The count is checked before anything is
        // appended, so `out` grows by no more than the head's entry count.
        if (OZRA_TRY(pieces.column_i64(0)) != expected_id++ || bytes.empty() || bytes.size() % ENTRY_BYTES != 0 ||
            bytes.size() > PIECE_ENTRIES * ENTRY_BYTES || out.size() - start + bytes.size() / ENTRY_BYTES > run.entries)
            return false;
        sha.update(bytes);
        for (std::size_t at = 0; at < bytes.size(); at += ENTRY_BYTES) {
            const FirstUse entry = entry_at(bytes.data() + at);
            if (entry.height < run.from_height || entry.height > run.to_height) return false;
            // Keys must rise strictly, which also refuses duplicates. The first entry is not
            // compared, because the one before it belongs to the previous run.
            if (out.size() > start && !(out.back().key < entry.key)) return false;
            out.push_back(entry);
        }
    }
    // Catches missing pieces at the end, which the checks in the loop cannot see.
    return out.size() - start == run.entries && sha.finish() == head.digest;
}

}  // namespace

// A failure is printed and gives an empty result instead of an error, so the caller sees the same
// as with a store that has no runs.
StoredAddressRuns ConsensusChainStore::read_address_runs(const ChainHashAt& on_chain) const {
    StoredAddressRuns stored;
    auto read = [&](Connection& db, StatementCache&) -> Status {
        stored = {};
        const std::vector<RunHead> heads = OZRA_TRY(read_heads(db, on_chain));
        std::uint64_t total = 0;
        for (const RunHead& head : heads) total += head.run.entries;
        // The total comes from heads whose digests are not yet checked, so the reservation is
        // capped at 2^28 entries; the vector can still grow beyond that.
        stored.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, std::uint64_t{1} << 28)));
        for (std::size_t number = 0; number < heads.size(); ++number) {
            const std::size_t before = stored.entries.size();
            if (!OZRA_TRY(read_run(db, number, heads[number], stored.entries))) {
                // Drops the partial entries of the failed run. The runs above it are dropped as
                // well, since they would no longer follow on from height 0.
                stored.entries.resize(before);
                break;
            }
            stored.runs.push_back(heads[number].run);
        }
        return {};
    };
    if (auto done = session_->run(path_, read); !done) {
        print_error_line("reading the stored address uses failed: " + done.error().chain());
        return {};
    }
    return stored;
}

// Replaces run `number` and everything above it: writing run 1 over runs 0, 1 and 2 leaves run 0
// and the new run 1. The deletions, pieces and head share one transaction, committed as the last
// step.
Status ConsensusChainStore::write_address_run(std::size_t number, const AddressRun& run, const FirstUseIndex& index) const {
    auto write = [&](Connection& db, StatementCache& statements) -> Status {
        sqlite::Transaction transaction = OZRA_TRY(sqlite::Transaction::begin(db));
        const std::int64_t first = static_cast<std::int64_t>(number) * PIECES_PER_RUN;
        {
            StatementCache::Use drop = OZRA_TRY(statements.use(db, "DELETE FROM consensus_chain_address_runs WHERE run >= ?1"));
            OZRA_TRY(drop->bind_u64(1, number));
            OZRA_TRY(drop->run());
        }
        {
            StatementCache::Use drop =
                OZRA_TRY(statements.use(db, "DELETE FROM consensus_chain_address_run_pieces WHERE id >= ?1"));
            OZRA_TRY(drop->bind_i64(1, first));
            OZRA_TRY(drop->run());
        }
        Sha256 sha = run_digest_start(number, run);
        Bytes piece;
        piece.reserve(PIECE_ENTRIES * ENTRY_BYTES);
        std::int64_t id = first;
        std::uint64_t written = 0;
        // Hashes the same bytes it stores, in id order, which is the order read_run hashes them
        // in.
        auto flush = [&]() -> Status {
            sha.update(piece);
            StatementCache::Use insert =
                OZRA_TRY(statements.use(db, "INSERT INTO consensus_chain_address_run_pieces(id, bytes) VALUES(?1, ?2)"));
            OZRA_TRY(insert->bind_i64(1, id++));
            OZRA_TRY(insert->bind_blob(2, piece));
            OZRA_TRY(insert->run());
            piece.clear();
            return {};
        };
        Status status;
        index.for_each_between(run.from_height, run.to_height, [&](const FirstUse& entry) {
            // The callback has no way to end the walk, so after a failed flush it skips the
            // remaining entries and the first error is kept.
            if (!status) return;
            put_entry(piece, entry);
            ++written;
            if (piece.size() == PIECE_ENTRIES * ENTRY_BYTES) status = flush();
        });
        OZRA_TRY(std::move(status));
        // 40,000 entries make two full pieces of 16,384 and a last one of 7,232. An empty piece is
        // not written, because read_run refuses it.
        if (!piece.empty()) OZRA_TRY(flush());
        // read_run would reject a run whose count differs from its head, so this fails before the
        // commit.
        if (written != run.entries) return fail("the index holds another number of entries than the run");
        // The head goes in last because its digest is complete only after the final flush.
        StatementCache::Use head = OZRA_TRY(statements.use(
            db, "INSERT INTO consensus_chain_address_runs(run, from_height, to_height, to_hash, entries, digest) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
        OZRA_TRY(head->bind_u64(1, number));
        OZRA_TRY(head->bind_u64(2, run.from_height));
        OZRA_TRY(head->bind_u64(3, run.to_height));
        OZRA_TRY(head->bind_blob(4, run.to_hash));
        OZRA_TRY(head->bind_u64(5, run.entries));
        OZRA_TRY(head->bind_blob(6, sha.finish()));
        OZRA_TRY(head->run());
        return transaction.commit();
    };
    OZRA_TRY_CONTEXT(session_->run(path_, write), "persisting address uses");
    return {};
}

}  // namespace ozra::adapters::consensus_store

// A restart from the chain this node stored: when the rows and the metadata
// are sealed as save wrote them, the chain index is rebuilt from the rows
// without checking every block again (each passed every check when it was
// accepted), and the states are rebuilt from the archive, which a restart no
// longer empties: the archived states a replay would leave are kept when
// they are exactly as written, made again when not, and the others deleted.
// Anything that does not match answers none, and load replays in full.

#include "adapters/consensus_store/restart.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "adapters/consensus_store/chain_store.hpp"
#include "adapters/consensus_store/row_digest.hpp"
#include "adapters/consensus_store/store_session.hpp"
#include "adapters/sqlite/statement.hpp"
#include "adapters/sqlite/transaction.hpp"
#include "consensus/json_forms.hpp"
#include "consensus/network.hpp"
#include "consensus/retention.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_store {

using consensus::Chain;
using consensus::ConsensusState;
using consensus::HeartbeatBlock;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::StatementCache;

Outcome<std::optional<Hash32>> read_row_digest(Connection& db, StatementCache& statements, std::uint64_t height) {
    StatementCache::Use query =
        OZRA_TRY(statements.use(db, "SELECT digest FROM consensus_chain_row_digests WHERE height = ?1"));
    OZRA_TRY(query->bind_u64(1, height));
    if (!OZRA_TRY(query->step())) return std::optional<Hash32>{};
    const ByteView stored = OZRA_TRY(query->column_blob(0));
    Hash32 digest{};
    if (stored.size() != digest.size()) return std::optional<Hash32>{};
    std::copy(stored.begin(), stored.end(), digest.begin());
    return std::optional<Hash32>{digest};
}

Status write_row_digest(Connection& db, StatementCache& statements, std::uint64_t height, const Hash32& digest) {
    StatementCache::Use upsert = OZRA_TRY(statements.use(
        db, "INSERT INTO consensus_chain_row_digests(height, digest) VALUES(?1, ?2) ON CONFLICT(height) DO UPDATE "
            "SET digest = excluded.digest"));
    OZRA_TRY(upsert->bind_u64(1, height));
    OZRA_TRY(upsert->bind_blob(2, digest));
    return upsert->run();
}

Status drop_row_digests_above(Connection& db, StatementCache& statements, std::optional<std::uint64_t> height) {
    if (!height) return db.execute("DELETE FROM consensus_chain_row_digests");
    StatementCache::Use drop = OZRA_TRY(statements.use(db, "DELETE FROM consensus_chain_row_digests WHERE height > ?1"));
    OZRA_TRY(drop->bind_u64(1, *height));
    return drop->run();
}

Status reseal_rows(Connection& db, const StoredMetadata& metadata) {
    sqlite::Transaction transaction = OZRA_TRY(sqlite::Transaction::begin(db));
    OZRA_TRY(db.execute("DELETE FROM consensus_chain_row_digests"));
    Statement rows = OZRA_TRY(db.prepare("SELECT height, block_hash, block_json FROM consensus_chain_blocks ORDER BY height"));
    Statement write = OZRA_TRY(db.prepare("INSERT INTO consensus_chain_row_digests(height, digest) VALUES(?1, ?2)"));
    Hash32 digest = NO_ROWS_DIGEST;
    while (OZRA_TRY(rows.step())) {
        const std::uint64_t height = OZRA_TRY(rows.column_u64(0));
        digest = next_row_digest(digest, height, OZRA_TRY(rows.column_blob(1)), OZRA_TRY(rows.column_blob(2)));
        OZRA_TRY(write.reset());
        OZRA_TRY(write.bind_u64(1, height));
        OZRA_TRY(write.bind_blob(2, digest));
        OZRA_TRY(write.run());
    }
    const Hash32 seal =
        chain_seal(digest, metadata.network_id, metadata.genesis_hash, metadata.height, metadata.tip_hash);
    Statement upsert = OZRA_TRY(db.prepare(
        "INSERT INTO consensus_chain_seal(id, digest) VALUES(1, ?1) ON CONFLICT(id) DO UPDATE SET digest = excluded.digest"));
    OZRA_TRY(upsert.bind_blob(1, seal));
    OZRA_TRY(upsert.run());
    return transaction.commit();
}

std::vector<std::uint64_t> archived_heights_after_replay(std::uint64_t tip_height, const consensus::ChainLimits& limits) {
    // Submitting block n prunes with the height n - 1: the states from its
    // floor up stay, so the state one below the floor is the one that leaves,
    // once the floor is above the genesis's successor.
    std::set<std::uint64_t> archived;
    const std::uint64_t spacing = limits.min_checkpoint_spacing;
    for (std::uint64_t n = limits.live_window + 3; n <= tip_height && n >= limits.live_window + 3; ++n) {
        const std::uint64_t reference = n - 1;
        const std::uint64_t leaving = reference - limits.live_window - 1;
        if (!consensus::is_checkpoint_height(reference, leaving, spacing)) continue;
        archived.insert(leaving);
        std::erase_if(archived, [&](std::uint64_t h) { return !consensus::is_checkpoint_height(reference, h, spacing); });
    }
    return {archived.begin(), archived.end()};
}

namespace {

struct ExpectedCheckpoint {
    std::uint64_t height = 0;
    Hash32 hash{};
    bool whole = false;  // archived exactly as this node wrote it
};

struct SealedChain {
    Chain chain;
    Hash32 tip_hash{};
    std::vector<ExpectedCheckpoint> checkpoints;  // ascending heights
    std::vector<Bytes> foreign;                   // block hashes of archived states a replay would not leave
};

// Whether the archived state of this block is there as this node wrote it:
// the digest recorded when it was put, and the blob's own checksum.
Outcome<bool> archived_as_written(Connection& db, const ExpectedCheckpoint& expected) {
    Statement query = OZRA_TRY(db.prepare(
        "SELECT c.height, c.state, d.height, d.digest FROM consensus_chain_checkpoints c "
        "JOIN consensus_chain_checkpoint_digests d ON d.block_hash = c.block_hash WHERE c.block_hash = ?1"));
    OZRA_TRY(query.bind_blob(1, expected.hash));
    if (!OZRA_TRY(query.step())) return false;
    for (int column : {0, 2})
        if (query.column_type(column) != sqlite::ColumnType::integer) return false;
    for (int column : {1, 3})
        if (query.column_type(column) != sqlite::ColumnType::blob) return false;
    if (OZRA_TRY(query.column_u64(0)) != expected.height || OZRA_TRY(query.column_u64(2)) != expected.height)
        return false;
    const ByteView blob = OZRA_TRY(query.column_blob(1));
    const ByteView digest = OZRA_TRY(query.column_blob(3));
    if (blob.size() < 32 || !std::equal(digest.begin(), digest.end(), blob.end() - 32, blob.end())) return false;
    return equals_hash(digest, Sha256::digest(blob.first(blob.size() - 32)));
}

// Rows read but not decoded yet: decoding the JSON is most of reading a
// chain of large blocks, so a batch of rows is decoded on a few threads while
// the next one is read and digested, each batch bounded so that its texts
// stay a small part of memory.
class RowBatch {
public:
    static constexpr std::size_t MAX_BYTES = std::size_t{8} << 20;
    static constexpr std::size_t MAX_ROWS = 256;
    static constexpr unsigned MAX_THREADS = 4;

    // The rows grow as they come (each undecoded row is small), so that a
    // store of a few blocks takes no array sized for the longest batch.
    RowBatch() = default;
    RowBatch(const RowBatch&) = delete;
    RowBatch& operator=(const RowBatch&) = delete;
    ~RowBatch() { helpers_.clear(); }  // joins before the rows go

    bool full() const { return texts_.size() >= MAX_BYTES || rows_.size() >= MAX_ROWS; }
    void add(std::uint64_t height, const Hash32& hash, std::string_view text) {
        // The texts share one buffer, kept from batch to batch: no allocation a row.
        rows_.push_back(Row{height, hash, texts_.size(), text.size(), std::nullopt});
        texts_.append(text);
    }

    // Starts decoding the rows on threads of their own: one for each MiB of
    // text, none for less (small rows decode faster than a thread starts:
    // index_into decodes them).
    void start() {
        const unsigned threads = static_cast<unsigned>(
            std::min<std::size_t>({texts_.size() >> 20, std::thread::hardware_concurrency(), MAX_THREADS}));
        for (unsigned t = 0; t < threads; ++t) helpers_.emplace_back([this] { decode(); });
    }

    // Decodes what is left, then indexes every row in height order; false
    // when a row does not decode to the block of its height or does not fit
    // the chain. The batch is empty afterwards.
    bool index_into(Chain& chain) {
        decode();
        helpers_.clear();
        bool indexed = true;
        for (Row& row : rows_) {
            indexed = indexed && row.block && chain.restore_block(std::move(*row.block), row.hash);
        }
        rows_.clear();
        texts_.clear();
        next_ = 0;
        return indexed;
    }

private:
    struct Row {
        std::uint64_t height;
        Hash32 hash;
        std::size_t text_at;
        std::size_t text_size;
        std::optional<HeartbeatBlock> block;
    };

    void decode() {
        for (std::size_t i = next_++; i < rows_.size(); i = next_++) {
            Row& row = rows_[i];
            auto block = json::parse<HeartbeatBlock>(std::string_view(texts_).substr(row.text_at, row.text_size));
            if (block && block->header.height == row.height) row.block = std::move(block).value();
        }
    }

    std::vector<Row> rows_;
    std::string texts_;
    std::atomic<std::size_t> next_{0};
    std::vector<std::jthread> helpers_;
};

// Every row, in height order, indexed as this node stored it; none when the
// rows, the metadata and the seal are not exactly as save left them.
Outcome<std::optional<SealedChain>> read_sealed(Connection& db, const StoredMetadata& metadata, Chain chain) {
    using Answer = std::optional<SealedChain>;
    const auto& params = consensus::chain_params();
    Statement seal_query = OZRA_TRY(db.prepare("SELECT digest FROM consensus_chain_seal WHERE id = 1"));
    if (!OZRA_TRY(seal_query.step())) return Answer{};
    const Bytes seal = OZRA_TRY(seal_query.column_blob_copy(0));

    std::vector<ExpectedCheckpoint> checkpoints;
    for (std::uint64_t height : archived_heights_after_replay(metadata.height, chain.limits()))
        checkpoints.push_back({height, {}, false});
    auto next_checkpoint = checkpoints.begin();

    Statement rows = OZRA_TRY(db.prepare("SELECT height, block_hash, block_json FROM consensus_chain_blocks ORDER BY height"));
    Hash32 digest = NO_ROWS_DIGEST;
    std::uint64_t expected_height = 0;
    Hash32 last_hash{};
    // One batch is read while the one before is decoded.
    auto reading = std::make_unique<RowBatch>();
    auto decoding = std::make_unique<RowBatch>();
    while (OZRA_TRY(rows.step())) {
        const std::uint64_t height = OZRA_TRY(rows.column_u64(0));
        const ByteView stored_hash = OZRA_TRY(rows.column_blob(1));
        const ByteView text = OZRA_TRY(rows.column_blob(2));
        if (height != expected_height || stored_hash.size() != last_hash.size() || text.size() > MAX_STORED_BLOCK_JSON)
            return Answer{};
        ++expected_height;
        digest = next_row_digest(digest, height, stored_hash, text);
        std::copy(stored_hash.begin(), stored_hash.end(), last_hash.begin());
        if (next_checkpoint != checkpoints.end() && next_checkpoint->height == height) (next_checkpoint++)->hash = last_hash;
        if (height == 0) {
            if (last_hash != params.genesis_hash) return Answer{};
            continue;
        }
        reading->add(height, last_hash, as_text(text));
        if (reading->full()) {
            if (!decoding->index_into(chain)) return Answer{};
            std::swap(reading, decoding);
            decoding->start();
        }
    }
    if (expected_height == 0 || expected_height - 1 != metadata.height || !equals_hash(metadata.tip_hash, last_hash))
        return Answer{};
    const Hash32 expected_seal =
        chain_seal(digest, metadata.network_id, metadata.genesis_hash, metadata.height, metadata.tip_hash);
    if (!equals_hash(seal, expected_seal)) return Answer{};
    // The seal before the last batch is decoded (every row of a store of
    // fewer than 256 blocks): a store that is not as saved goes to the replay
    // without decoding what the replay decodes again.
    if (!decoding->index_into(chain) || !reading->index_into(chain)) return Answer{};

    std::set<Hash32> wanted;
    for (ExpectedCheckpoint& checkpoint : checkpoints) {
        checkpoint.whole = OZRA_TRY(archived_as_written(db, checkpoint));
        wanted.insert(checkpoint.hash);
    }
    std::vector<Bytes> foreign;
    Statement archived = OZRA_TRY(db.prepare("SELECT block_hash FROM consensus_chain_checkpoints"));
    while (OZRA_TRY(archived.step())) {
        const ByteView hash = OZRA_TRY(archived.column_blob(0));
        Hash32 key{};
        if (hash.size() == key.size()) std::copy(hash.begin(), hash.end(), key.begin());
        if (hash.size() != key.size() || !wanted.contains(key)) foreign.emplace_back(hash.begin(), hash.end());
    }
    return Answer{SealedChain{std::move(chain), last_hash, std::move(checkpoints), std::move(foreign)}};
}

}  // namespace

std::optional<Chain> ConsensusChainStore::resume(const StoredMetadata& metadata) const {
    std::optional<SealedChain> sealed;
    auto read = [&](Connection& db, StatementCache&) -> Status {
        Chain chain = OZRA_TRY(new_chain());
        sealed = OZRA_TRY(read_sealed(db, metadata, std::move(chain)));
        return {};
    };
    if (!session_->run(path_, read) || !sealed) return std::nullopt;
    Chain& chain = sealed->chain;

    // Archived states a replay would not leave go; those it would leave but
    // which are missing or changed are made again from the nearest state
    // below them, as a replay would have archived them.
    if (!sealed->foreign.empty()) {
        auto drop = [&](Connection& db, StatementCache&) -> Status {
            sqlite::Transaction transaction = OZRA_TRY(sqlite::Transaction::begin(db));
            for (const Bytes& hash : sealed->foreign) {
                for (const char* sql : {"DELETE FROM consensus_chain_checkpoints WHERE block_hash = ?1",
                                        "DELETE FROM consensus_chain_checkpoint_digests WHERE block_hash = ?1"}) {
                    Statement statement = OZRA_TRY(db.prepare(sql));
                    OZRA_TRY(statement.bind_blob(1, hash));
                    OZRA_TRY(statement.run());
                }
            }
            return transaction.commit();
        };
        if (!session_->run(path_, drop)) return std::nullopt;
    }
    const ConsensusState& genesis = chain.tip();
    std::optional<ConsensusState> below = genesis;  // the state of the latest checkpoint passed, once read
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t unread = NONE;  // index of a whole checkpoint not read yet
    auto base = [&]() -> bool {
        if (unread != NONE) {
            auto state = read_checkpoint(sealed->checkpoints[unread].hash);
            if (!state || !*state) return false;
            below = std::move(**state);
            unread = NONE;
        }
        return true;
    };
    for (std::size_t i = 0; i < sealed->checkpoints.size(); ++i) {
        const ExpectedCheckpoint& checkpoint = sealed->checkpoints[i];
        if (checkpoint.whole) {
            unread = i;
            below.reset();
            continue;
        }
        if (!base()) return std::nullopt;
        auto state = chain.reapply_to(std::move(*below), checkpoint.hash);
        if (!state) return std::nullopt;
        ConsensusChainStore(*this).put(*state);  // a copy shares this store's connection
        below = std::move(state).value();
    }
    if (!base()) return std::nullopt;
    if (!chain.restore_active_states(sealed->tip_hash, std::move(*below))) return std::nullopt;
    return std::move(chain);
}

}  // namespace ozra::adapters::consensus_store

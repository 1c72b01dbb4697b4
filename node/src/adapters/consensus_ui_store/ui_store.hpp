#pragma once
// ui.sqlite3, the read model of the active chain behind the explorer, the
// charts and the wallet pages. It holds nothing that cannot be recomputed from
// the chain, so a damaged or outdated file is discarded and rebuilt.
//
// The handle is a path and the projection's connection (writer_session.hpp),
// which its copies share, so copies may be used from any thread. The
// projection is the one writer; reads run on connections their thread keeps
// (store_reader.hpp). Readers rely on SQLite's locking and the busy timeout.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/consensus_ui_store/records.hpp"
#include "adapters/sqlite/connection.hpp"
#include "base/error.hpp"

namespace ozra::consensus {
class Chain;
class StateHandle;
}

namespace ozra::adapters::consensus_ui_store {

class WriterSession;

// The opening's passes: a rebuilt store for a chain of years is written in
// pieces, each a few tens of megabytes at most.
inline constexpr ProjectionBound OPENING_PROJECTION_BOUND{4096, 32u << 20};

class ConsensusUiStore {
public:
    explicit ConsensusUiStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    ConsensusUiStore clone() const { return *this; }

    // A connection to the store: "opening UI database {path}" on failure.
    Outcome<sqlite::Connection> connect() const;

    // Projection (writes).
    // Runs under the node lock: finds the highest stored row still on the active
    // chain and computes the rows above it, up to the bound. Writes nothing.
    // `carried`, when given, holds the state after the last row of the pass
    // before on the same unchanged chain, and receives this pass's: the next
    // pass then starts from it instead of rebuilding it from an archived one.
    Outcome<ProjectionBatch> prepare_projection(const consensus::Chain& chain, ProjectionBound bound = {},
                                                std::optional<consensus::StateHandle>* carried = nullptr) const;
    // Runs without the node lock: replaces the rows above the batch's common
    // height and the status row in one transaction.
    Status apply_projection(const ProjectionBatch& batch) const;
    // Both, pass after pass of at most `bound` each, until the rows reach the tip.
    Status project(const consensus::Chain& chain, ProjectionBound bound = OPENING_PROJECTION_BOUND) const;

    // Read queries, newest first where they list rows.
    Outcome<std::vector<UiHeartbeat>> heartbeats_before(std::optional<std::uint64_t> before,
                                                        std::uint64_t limit) const;
    Outcome<std::vector<UiMetric>> metrics(std::optional<std::uint64_t> limit) const;
    // The same rows as JSON, and the leaderboards, kept by the reading thread
    // until the store changes (read_store_kept in store_reader.hpp).
    Outcome<std::shared_ptr<const std::string>> heartbeats_json(std::optional<std::uint64_t> before,
                                                                std::uint64_t limit) const;
    Outcome<std::shared_ptr<const std::string>> metrics_json(std::optional<std::uint64_t> limit) const;
    Outcome<std::shared_ptr<const UiLeaderboards>> kept_leaderboards(bool bounded, std::uint64_t window,
                                                                     std::uint64_t limit) const;
    // The same three answers when one made by any thread is still current
    // (shared_answers.hpp), without touching the file; none otherwise.
    std::shared_ptr<const std::string> shared_heartbeats_json(std::optional<std::uint64_t> before,
                                                              std::uint64_t limit) const;
    std::shared_ptr<const std::string> shared_metrics_json(std::optional<std::uint64_t> limit) const;
    std::shared_ptr<const UiLeaderboards> shared_leaderboards(bool bounded, std::uint64_t window,
                                                              std::uint64_t limit) const;
    Outcome<std::optional<std::string>> block_detail(std::string_view block_hash) const;
    Outcome<std::optional<std::pair<UiHeartbeat, std::string>>> projected_block(std::string_view block_hash) const;
    Outcome<UiLeaderboards> leaderboards(bool bounded, std::uint64_t window, std::uint64_t limit) const;
    Outcome<UiMiningSummary> mining_summary(std::string_view public_key, bool bounded, std::uint64_t window) const;
    // The block details, and the wallet's rewards, at the `window` heights
    // below `before` (the top ones when absent).
    Outcome<std::vector<std::string>> block_details_before(std::optional<std::uint64_t> before,
                                                           std::uint64_t window) const;
    Outcome<WalletRewardsByBlock> wallet_rewards_before(std::string_view public_key,
                                                        std::optional<std::uint64_t> before,
                                                        std::uint64_t window) const;
    // Both over the same heights, in one read: one wallet history page.
    Outcome<UiWalletPageRows> wallet_page_rows(std::string_view public_key, std::optional<std::uint64_t> before,
                                               std::uint64_t window) const;

private:
    friend Outcome<ConsensusUiStore> open_ui_store(const std::filesystem::path& path, const consensus::Chain& chain);

    std::filesystem::path path_;
    std::shared_ptr<WriterSession> writer_;
};

// Creates the four tables and the index when missing; a complete store is left as it is.
Status create_schema(sqlite::Connection& connection);

// Adds the Heartbeat columns that older layouts lack; true when any was added.
Outcome<bool> migrate_schema(sqlite::Connection& connection);

// Deletes every Heartbeat and ticket row when forced or when the rows are
// stale (a row without chain_bytes, or Heartbeat rows without any block detail),
// so that the next projection rebuilds them from genesis.
Status discard_stale_rows(sqlite::Connection& connection, bool force);

// The address of a public key given as hexadecimal text, as hexadecimal text;
// the key must be 64 hexadecimal digits ("public key ..." errors otherwise).
Outcome<std::string> address_hex(std::string_view public_key);

// Decodes one row of the 20 Heartbeat columns, in the order of their list.
Outcome<UiHeartbeat> decode_heartbeat(const sqlite::Statement& row);

// Opens the store at start-up: schema, migration, stale rows, then one projection.
Outcome<ConsensusUiStore> open_ui_store(const std::filesystem::path& path, const consensus::Chain& chain);

// True when the error, or an error it was caused by, says the file is not a
// usable database (SQLITE_CORRUPT or SQLITE_NOTADB).
bool is_corrupt_database(const Error& error);

// Start-up's opening: a damaged file is reported, removed with its -wal and
// -shm siblings and opened once more; any other failure is returned.
Outcome<ConsensusUiStore> open_ui_store_rebuilding_damaged(const std::filesystem::path& path,
                                                           const consensus::Chain& chain);

}  // namespace ozra::adapters::consensus_ui_store

#pragma once
// The node's active chain on disk, in the SQLite database `chain.sqlite3`:
// one row per block of the active chain (its JSON form), one metadata row
// naming the network, the pinned genesis and the tip, and the checkpoint
// states that the chain index prunes from memory (this store is the chain's
// StateArchive). Every operation opens its own connection and first makes
// sure the tables exist; a restart replays and re-validates every stored block.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/sqlite/connection.hpp"
#include "base/error.hpp"
#include "consensus/state_archive.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {
class Chain;
}

namespace ozra::adapters::consensus_store {

// The largest block JSON that is stored or decoded.
inline constexpr std::size_t MAX_STORED_BLOCK_JSON = 3'244'032;

class ConsensusChainStore final : public consensus::StateArchive {
public:
    // Creates the file and its tables when missing; reads no row.
    static Outcome<ConsensusChainStore> open(const std::filesystem::path& path);

    // The chain of the pinned genesis alone, with a copy of this store as its archive.
    Outcome<consensus::Chain> new_chain() const;
    // The stored chain replayed through full validation, with this store as its
    // archive; none when nothing was saved yet.
    Outcome<std::optional<consensus::Chain>> load() const;
    // Makes the database hold the chain's active chain, rewriting only the rows
    // above the stored common ancestor, in one transaction.
    Status save(const consensus::Chain& chain) const;

    const std::filesystem::path& path() const { return path_; }

    // StateArchive. Failures are printed on standard error, never returned.
    std::string debug_text() const override;
    void put(const consensus::ConsensusState& state) override;
    std::optional<consensus::ConsensusState> get(const Hash32& block_hash) override;
    void retain(const std::function<bool(std::uint64_t)>& keep) override;

private:
    explicit ConsensusChainStore(std::filesystem::path path) : path_(std::move(path)) {}

    Outcome<sqlite::Connection> connect() const;
    // A connection on which the schema batch has run.
    Outcome<sqlite::Connection> connect_with_schema() const;

    Status save_in(sqlite::Connection& db, const consensus::Chain& chain) const;
    // None when the state was never archived.
    Outcome<std::optional<consensus::ConsensusState>> read_checkpoint(const Hash32& block_hash) const;
    Status trim_checkpoints(const std::function<bool(std::uint64_t)>& keep) const;

    std::filesystem::path path_;
};

// Every stored block in height order, each checked against its row; the
// replay step of load.
Outcome<std::vector<consensus::HeartbeatBlock>> read_blocks(sqlite::Connection& connection);

}  // namespace ozra::adapters::consensus_store

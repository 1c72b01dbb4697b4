#pragma once
// The node's active chain on disk, in the SQLite database `chain.sqlite3`:
// one row per block of the active chain (its JSON form), one metadata row
// naming the network, the pinned genesis and the tip, and the checkpoint
// states that the chain index prunes from memory (this store is the chain's
// StateArchive, and its StoredBlocks, from which the index reads back the
// blocks it let go). The store and its copies share one connection, opened by
// open() and kept with its prepared statements, so that a save costs its
// rows and its commit. Each operation first makes sure the path still names
// the file that connection has open (else it opens the file now there), and
// an operation that fails on it closes it and runs once more on a fresh one
// (making sure the tables exist), so every answer is the one a connection of
// the operation's own would give. Every save is still one durable
// transaction of its own. A restart starts from the stored chain when the
// store is exactly as this node wrote it, and replays and re-validates every
// stored block when not.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_store/address_runs.hpp"
#include "adapters/sqlite/connection.hpp"
#include "base/error.hpp"
#include "consensus/state_archive.hpp"
#include "consensus/stored_blocks.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {
class Chain;
}

namespace ozra::adapters::consensus_store {

// The largest block JSON that is stored or decoded.
inline constexpr std::size_t MAX_STORED_BLOCK_JSON = 3'244'032;

struct StoreSession;
struct StoredMetadata;

// Whether the active chain holds the block of that hash at that height.
using ChainHashAt = std::function<bool(std::uint64_t height, const Hash32& hash)>;

// How load rebuilds the stored chain: from what this node stored, when the
// store proves it unchanged (else by replay), or by replaying every block.
enum class LoadMethod { resume, replay };

class ConsensusChainStore final : public consensus::StateArchive, public consensus::StoredBlocks {
public:
    // Creates the file and its tables when missing; reads no row.
    static Outcome<ConsensusChainStore> open(const std::filesystem::path& path);

    // The chain of the pinned genesis alone, with a copy of this store as its archive.
    Outcome<consensus::Chain> new_chain() const;
    // The stored chain with this store as its archive; none when nothing was
    // saved yet. Resumed, it is the chain a replay gives, rebuilt from the
    // rows and archived states without checking each block again; a store
    // that is not exactly as this node left it is replayed through full
    // validation, with that replay's answer and errors, and then sealed again.
    Outcome<std::optional<consensus::Chain>> load(LoadMethod method = LoadMethod::resume) const;
    // Makes the database hold the chain's active chain, rewriting only the rows
    // above the stored common ancestor, in one transaction.
    Status save(const consensus::Chain& chain) const;

    // The runs of first uses of addresses (address_runs.hpp) from the first,
    // while each is whole as written, follows the one before and ends on a
    // block of `on_chain`; a failure is printed on standard error and reads as no run.
    StoredAddressRuns read_address_runs(const ChainHashAt& on_chain) const;
    // Replaces the runs numbered `number` and above by `run`: the entries of
    // `index` first noted from its from_height to its to_height, in one
    // transaction. Errors: "persisting address uses".
    Status write_address_run(std::size_t number, const AddressRun& run, const FirstUseIndex& index) const;

    // Whether the latest load of this store (or a copy) resumed the stored
    // chain rather than replaying it.
    bool last_load_resumed() const;

    const std::filesystem::path& path() const { return path_; }

    // StateArchive. Failures are printed on standard error, never returned.
    std::string debug_text() const override;
    void put(const consensus::ConsensusState& state) override;
    std::optional<consensus::ConsensusState> get(const Hash32& block_hash) override;
    void retain(const std::function<bool(std::uint64_t)>& keep) override;

    // StoredBlocks: the row at that height, decoded, when it holds that
    // block. Failures are printed on standard error, never returned.
    std::optional<consensus::HeartbeatBlock> stored_block(std::uint64_t height, const Hash32& hash) override;

private:
    explicit ConsensusChainStore(std::filesystem::path path);

    // None when the store cannot prove that it holds what this node wrote.
    std::optional<consensus::Chain> resume(const StoredMetadata& metadata) const;
    Outcome<consensus::Chain> replay(const StoredMetadata& metadata) const;

    // None when the state was never archived.
    Outcome<std::optional<consensus::ConsensusState>> read_checkpoint(const Hash32& block_hash) const;
    Status trim_checkpoints(const std::function<bool(std::uint64_t)>& keep) const;

    std::filesystem::path path_;
    std::shared_ptr<StoreSession> session_;
};

// Every stored block in height order, each checked against its row; the
// replay step of load.
Outcome<std::vector<consensus::HeartbeatBlock>> read_blocks(sqlite::Connection& connection);

}  // namespace ozra::adapters::consensus_store

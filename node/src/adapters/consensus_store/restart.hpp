#pragma once
// The pieces that let a restart start from the chain this node stored
// instead of replaying it: the rows' digests kept beside the blocks, their
// seal, and the archive a replay of the stored chain would leave.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/sqlite/connection.hpp"
#include "adapters/sqlite/statement_cache.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "consensus/chain.hpp"

namespace ozra::adapters::consensus_store {

inline bool equals_hash(ByteView stored, const Hash32& hash) {
    return stored.size() == hash.size() && std::equal(stored.begin(), stored.end(), hash.begin());
}

inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

struct StoredMetadata {
    std::string network_id;
    Bytes genesis_hash;
    std::uint64_t height = 0;
    Bytes tip_hash;
};

// None when the row was not digested (a store written before digests were kept).
Outcome<std::optional<Hash32>> read_row_digest(sqlite::Connection& db, sqlite::StatementCache& statements,
                                               std::uint64_t height);
Status write_row_digest(sqlite::Connection& db, sqlite::StatementCache& statements, std::uint64_t height,
                        const Hash32& digest);
// All of them without a height.
Status drop_row_digests_above(sqlite::Connection& db, sqlite::StatementCache& statements,
                              std::optional<std::uint64_t> height);

// Digests every stored row as it is now and seals them with the metadata:
// after a replay has checked them in full, the next start need not.
Status reseal_rows(sqlite::Connection& db, const StoredMetadata& metadata);

// The heights whose states a replay of an active chain up to `tip_height`
// leaves archived, ascending: it archives each checkpoint height as it leaves
// the live window and trims to the checkpoint rule after each such pass.
std::vector<std::uint64_t> archived_heights_after_replay(std::uint64_t tip_height, const consensus::ChainLimits& limits);

}  // namespace ozra::adapters::consensus_store

#pragma once
// Where the chain index puts pruned checkpoint states and fetches them back to
// replay later states. The archive reports its own failures: to the chain a
// put or retain always succeeds and a get that cannot answer returns none.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::consensus {

class StateArchive {
public:
    virtual ~StateArchive() = default;

    // Describes the archive for diagnostics; the chain never calls it.
    virtual std::string debug_text() const = 0;
    // Stores the state under its block hash, with its height.
    virtual void put(const ConsensusState& state) = 0;
    // The stored state of that block; none when there is none or it cannot be read.
    virtual std::optional<ConsensusState> get(const Hash32& block_hash) = 0;
    // Deletes every stored state whose height `keep` rejects.
    virtual void retain(const std::function<bool(std::uint64_t)>& keep) = 0;
};

}  // namespace ozra::consensus

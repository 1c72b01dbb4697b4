#pragma once
// The first uses of the addresses the active chain names, kept in the chain
// store so that a restart reads them instead of every block: runs, each of
// the addresses first named in a span of heights, sorted by address, each
// ending on the block the active chain held at its last height when it was
// written, and each checked by a digest of its own. A node writes a run now
// and then (a span above the last run, merged with the runs below it that
// are no larger, so that an address is written a few times over the years,
// not at every save), on the blocking pool in a transaction of its own. A
// restart takes the runs from the lowest up while each is whole as written,
// follows the run below it and ends on the loaded chain; the node reads the
// blocks above them.

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/first_use_index.hpp"

namespace ozra::adapters::consensus_store {

struct AddressRun {
    std::uint64_t from_height = 0;
    std::uint64_t to_height = 0;
    Hash32 to_hash{};  // the active chain's block at to_height when the run was written
    std::uint64_t entries = 0;

    friend bool operator==(const AddressRun&, const AddressRun&) = default;
};

struct StoredAddressRuns {
    std::vector<AddressRun> runs;  // run i numbered i, the first from height 0, each from above the one before
    std::vector<FirstUse> entries;  // of every run, in run order
};

}  // namespace ozra::adapters::consensus_store

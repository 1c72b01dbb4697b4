#pragma once
// Fee per byte without division, and the one rule by which a full pool makes
// room for a newcomer: only members paying strictly less per byte leave,
// cheapest first, at equal fee per byte the greater id first, as few as needed.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.hpp"

namespace ozra::app::consensus_node {

// Fee in base units and canonical size in bytes of one pool member.
struct EntryFee {
    std::uint64_t fee = 0;
    std::uint64_t size = 0;

    friend bool operator==(const EntryFee&, const EntryFee&) = default;
};

using EntryFees = std::map<Hash32, EntryFee>;

// a pays strictly less per byte than b, by exact 128-bit cross products; a
// size of 0 counts as 1.
inline bool pays_less_per_byte(const EntryFee& a, const EntryFee& b) {
    using u128 = unsigned __int128;
    return u128{a.fee} * std::max<std::uint64_t>(b.size, 1) < u128{b.fee} * std::max<std::uint64_t>(a.size, 1);
}

// The members of `pool` (an id-ordered map) to evict for `newcomer`, in
// eviction order. `fits_after_removing(id)` is told of each member taken, in
// order, and answers whether the newcomer fits once all taken so far are
// gone. None when the cheaper members run out first.
template <class Pool, class Fits>
std::optional<std::vector<Hash32>> evictions_for(const Pool& pool, const EntryFees& fees, const EntryFee& newcomer,
                                                 Fits&& fits_after_removing) {
    struct Candidate {
        Hash32 id;
        EntryFee entry;
    };
    std::vector<Candidate> candidates;
    for (const auto& member : pool) {
        const auto found = fees.find(member.first);
        const EntryFee entry = found == fees.end() ? EntryFee{0, 1} : found->second;
        if (pays_less_per_byte(entry, newcomer)) candidates.push_back({member.first, entry});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (pays_less_per_byte(a.entry, b.entry)) return true;
        if (pays_less_per_byte(b.entry, a.entry)) return false;
        return a.id > b.id;
    });
    std::vector<Hash32> taken;
    for (const Candidate& candidate : candidates) {
        taken.push_back(candidate.id);
        if (fits_after_removing(candidate.id)) return taken;
    }
    return std::nullopt;
}

}  // namespace ozra::app::consensus_node

#pragma once
// Fee per byte without division, and the one rule by which a full pool makes
// room for a newcomer: only members paying strictly less per byte leave,
// cheapest first, at equal fee per byte the greater id first, as few as needed.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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

// A pool member in the order of eviction: the lowest fee per byte first, the
// greater id first among equals (a total order, ids being unique).
struct RankedEntry {
    Hash32 id{};
    EntryFee fee;
};

struct CheaperFirst {
    bool operator()(const RankedEntry& a, const RankedEntry& b) const {
        if (pays_less_per_byte(a.fee, b.fee)) return true;
        if (pays_less_per_byte(b.fee, a.fee)) return false;
        return a.id > b.id;
    }
};

// Each pool keeps its members ranked, so that making room costs a walk over
// the few members that leave instead of a scan and sort of the whole pool.
using FeeRanking = std::set<RankedEntry, CheaperFirst>;

// The members to evict for `newcomer`, in eviction order: only members paying
// strictly less per byte, cheapest first. `fits_after_removing(id)` is told of
// each member taken, in order, and answers whether the newcomer fits once all
// taken so far are gone. None when the cheaper members run out first.
template <class Fits>
std::optional<std::vector<Hash32>> evictions_for(const FeeRanking& ranking, const EntryFee& newcomer,
                                                 Fits&& fits_after_removing) {
    std::vector<Hash32> taken;
    for (const RankedEntry& member : ranking) {
        if (!pays_less_per_byte(member.fee, newcomer)) break;
        taken.push_back(member.id);
        if (fits_after_removing(member.id)) return taken;
    }
    return std::nullopt;
}

}  // namespace ozra::app::consensus_node

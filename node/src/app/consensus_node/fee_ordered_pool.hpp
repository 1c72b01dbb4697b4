#pragma once
// One pool of pending items that pay a fee, kept ranked by fee per byte so
// that a full pool makes room for a newcomer by the rule in eviction.hpp. The
// pool knows nothing of what its items spend: the caller keeps the inputs they
// reserve in step with every insert and removal.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/consensus_node/eviction.hpp"
#include "base/bytes.hpp"
#include "base/checked_math.hpp"
#include "base/fatal.hpp"

namespace ozra::app::consensus_node {

// A pool without a byte limit counts its members only.
struct FeePoolLimits {
    std::size_t max_count = 0;
    std::optional<std::uint64_t> max_bytes;
};

template <class Item>
class FeeOrderedPool {
public:
    explicit FeeOrderedPool(FeePoolLimits limits = {}) : limits_(limits) {}

    const std::map<Hash32, Item>& items() const { return items_; }
    const EntryFees& fees() const { return fees_; }
    const FeeRanking& ranking() const { return ranking_; }
    // The sum of the members' sizes.
    std::uint64_t bytes() const { return bytes_; }
    std::size_t size() const { return items_.size(); }
    bool contains(const Hash32& id) const { return items_.contains(id); }
    const FeePoolLimits& limits() const { return limits_; }

    // The members that must leave, in eviction order, for a newcomer of this
    // fee and size to fit: none when it fits as the pool stands; nothing when
    // the members paying strictly less per byte do not make enough room.
    std::optional<std::vector<Hash32>> room_for(const EntryFee& newcomer) const {
        const std::size_t members = items_.size();
        if (fits(members, bytes_, newcomer.size)) return std::vector<Hash32>{};
        std::size_t removed = 0;
        std::uint64_t remaining = bytes_;
        return evictions_for(ranking_, newcomer, [&](const Hash32& victim) {
            ++removed;
            remaining = saturating_sub(remaining, fees_.at(victim).size);
            return fits(members - removed, remaining, newcomer.size);
        });
    }

    // The caller has made room and checked that `id` is not a member.
    const Item& insert(const Hash32& id, Item item, const EntryFee& fee) {
        const auto [placed, fresh] = items_.emplace(id, std::move(item));
        if (!fresh) internal_fault("a pool entry is admitted once");
        fees_.emplace(id, fee);
        ranking_.insert(RankedEntry{id, fee});
        bytes_ += fee.size;
        return placed->second;
    }

    // The member taken out of the pool; none when `id` is not a member.
    std::optional<Item> remove(const Hash32& id) {
        const auto member = items_.find(id);
        if (member == items_.end()) return std::nullopt;
        const auto entry = fees_.find(id);
        if (entry == fees_.end()) internal_fault("a pool entry has its fee");
        bytes_ = saturating_sub(bytes_, entry->second.size);
        ranking_.erase(RankedEntry{id, entry->second});
        fees_.erase(entry);
        std::optional<Item> taken(std::move(member->second));
        items_.erase(member);
        return taken;
    }

    // Keeps the members for which `fee_now(id, item)` gives a fee, at that fee
    // and their admitted size, and drops the rest.
    template <class FeeNow>
    void retain(FeeNow&& fee_now) {
        EntryFees fees;
        FeeRanking ranking;
        std::uint64_t bytes = 0;
        for (auto member = items_.begin(); member != items_.end();) {
            const std::optional<std::uint64_t> fee = fee_now(member->first, std::as_const(member->second));
            if (!fee) {
                member = items_.erase(member);
                continue;
            }
            const EntryFee entry{*fee, fees_.at(member->first).size};
            fees.emplace(member->first, entry);
            ranking.insert(RankedEntry{member->first, entry});
            bytes += entry.size;
            ++member;
        }
        fees_ = std::move(fees);
        ranking_ = std::move(ranking);
        bytes_ = bytes;
    }

private:
    bool fits(std::size_t members, std::uint64_t bytes, std::uint64_t size) const {
        if (members >= limits_.max_count) return false;
        if (!limits_.max_bytes) return true;
        const auto total = checked_add(bytes, size);
        return total && *total <= *limits_.max_bytes;
    }

    FeePoolLimits limits_;
    std::map<Hash32, Item> items_;
    EntryFees fees_;
    FeeRanking ranking_;
    std::uint64_t bytes_ = 0;
};

}  // namespace ozra::app::consensus_node

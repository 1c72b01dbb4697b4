#include "base/first_use_index.hpp"

#include <algorithm>

namespace ozra {

namespace {

// The tail is merged into the array once it holds an eighth of it: each key
// is then copied about eight times by the tail's merges and once by the
// array's, and a lookup searches two arrays.
constexpr std::size_t MIN_TAIL = 4096;
// Fewer new keys than this are inserted into the tail in place; more, and the
// tail is merged afresh into a vector of its exact size.
constexpr std::size_t IN_PLACE = 8;

bool key_before(const FirstUse& a, const FirstUse& b) { return a.key < b.key; }

bool holds(const std::vector<FirstUse>& entries, const Hash32& key) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                     [](const FirstUse& entry, const Hash32& k) { return entry.key < k; });
    return it != entries.end() && it->key == key;
}

}  // namespace

std::optional<FirstUseIndex> FirstUseIndex::from_entries(std::vector<FirstUse> entries) {
    std::sort(entries.begin(), entries.end(), key_before);
    const auto same_key = [](const FirstUse& a, const FirstUse& b) { return a.key == b.key; };
    if (std::adjacent_find(entries.begin(), entries.end(), same_key) != entries.end()) return std::nullopt;
    FirstUseIndex index;
    for (const FirstUse& entry : entries) index.main_top_ = std::max(index.main_top_, entry.height);
    entries.shrink_to_fit();
    index.main_ = std::move(entries);
    return index;
}

bool FirstUseIndex::contains(const Hash32& key) const { return holds(main_, key) || holds(tail_, key); }

std::size_t FirstUseIndex::note(std::uint64_t height, std::span<Hash32> keys) {
    std::sort(keys.begin(), keys.end());
    std::vector<FirstUse> added;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && keys[i] == keys[i - 1]) continue;
        if (!contains(keys[i])) added.push_back(FirstUse{keys[i], height});
    }
    if (added.size() < IN_PLACE) {
        for (const FirstUse& entry : added)
            tail_.insert(std::upper_bound(tail_.begin(), tail_.end(), entry, key_before), entry);
    } else if (!added.empty()) {
        std::vector<FirstUse> merged(tail_.size() + added.size());
        std::merge(tail_.begin(), tail_.end(), added.begin(), added.end(), merged.begin(), key_before);
        tail_ = std::move(merged);
    }
    if (tail_.size() > std::max(MIN_TAIL, main_.size() / 8)) merge_tail();
    return added.size();
}

void FirstUseIndex::merge_tail() {
    std::vector<FirstUse> merged(main_.size() + tail_.size());
    std::merge(main_.begin(), main_.end(), tail_.begin(), tail_.end(), merged.begin(), key_before);
    for (const FirstUse& entry : tail_) main_top_ = std::max(main_top_, entry.height);
    main_ = std::move(merged);
    tail_ = {};
}

void FirstUseIndex::forget_above(std::uint64_t height) {
    auto above = [height](const FirstUse& entry) { return entry.height > height; };
    std::erase_if(tail_, above);
    // Most forks are shallow: the array, which holds the older keys, is
    // walked only when it holds a key above the fork.
    if (main_top_ > height) {
        std::erase_if(main_, above);
        main_top_ = height;
    }
}

void FirstUseIndex::clear() {
    main_ = {};
    tail_ = {};
    main_top_ = 0;
}

std::size_t FirstUseIndex::count_above(std::uint64_t height) const {
    auto above = [height](const FirstUse& entry) { return entry.height > height; };
    return static_cast<std::size_t>(std::count_if(tail_.begin(), tail_.end(), above)) +
           (main_top_ > height ? static_cast<std::size_t>(std::count_if(main_.begin(), main_.end(), above)) : 0);
}

}  // namespace ozra

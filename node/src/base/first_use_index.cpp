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

using Entries = std::vector<FirstUse>;

// The first entry at or after `from` whose key is not below `key`, found by
// steps that double from `from` and a binary search within the last: keys
// asked in ascending order each cost the log of their distance from the one
// before, in memory read forward, instead of the log of the whole array.
Entries::const_iterator gallop(Entries::const_iterator from, Entries::const_iterator end, const Hash32& key) {
    auto below = [](const FirstUse& entry, const Hash32& k) { return entry.key < k; };
    std::size_t step = 1;
    auto low = from;
    while (low != end) {
        const std::size_t left = static_cast<std::size_t>(end - low);
        const auto probe = low + static_cast<std::ptrdiff_t>(std::min(step, left) - 1);
        if (!below(*probe, key)) return std::lower_bound(low, probe + 1, key, below);
        low = probe + 1;
        step *= 2;
    }
    return end;
}

}  // namespace

static std::uint32_t key_prefix(const Hash32& key, unsigned bits) {
    const std::uint32_t top = (std::uint32_t{key[0]} << 16) | (std::uint32_t{key[1]} << 8) | key[2];
    return bits == 0 ? 0 : top >> (24 - bits);
}

void FirstUseIndex::index_main() {
    // About eight entries a prefix, at most 2^22 prefixes.
    unsigned bits = 0;
    while (bits < 22 && (std::size_t{8} << (bits + 1)) <= main_.size()) ++bits;
    directory_bits_ = bits;
    directory_.assign((std::size_t{1} << bits) + 1, 0);
    std::size_t at = 0;
    for (std::uint32_t prefix = 0; prefix < (std::uint32_t{1} << bits); ++prefix) {
        while (at < main_.size() && key_prefix(main_[at].key, bits) < prefix) ++at;
        directory_[prefix] = static_cast<std::uint32_t>(at);
    }
    directory_.back() = static_cast<std::uint32_t>(main_.size());
    directory_.shrink_to_fit();
}

std::pair<std::size_t, std::size_t> FirstUseIndex::main_range(const Hash32& key) const {
    if (directory_.empty()) return {0, main_.size()};
    const std::uint32_t prefix = key_prefix(key, directory_bits_);
    return {directory_[prefix], directory_[prefix + 1]};
}

std::optional<FirstUseIndex> FirstUseIndex::from_entries(std::vector<FirstUse> entries) {
    std::sort(entries.begin(), entries.end(), key_before);
    const auto same_key = [](const FirstUse& a, const FirstUse& b) { return a.key == b.key; };
    if (std::adjacent_find(entries.begin(), entries.end(), same_key) != entries.end()) return std::nullopt;
    FirstUseIndex index;
    for (const FirstUse& entry : entries) index.main_top_ = std::max(index.main_top_, entry.height);
    entries.shrink_to_fit();
    index.main_ = std::move(entries);
    index.index_main();
    return index;
}

bool FirstUseIndex::contains(const Hash32& key) const { return contains_in_main(key) || holds(tail_, key); }

bool FirstUseIndex::contains_in_main(const Hash32& key) const {
    const auto [first, last] = main_range(key);
    const auto it = std::lower_bound(main_.begin() + static_cast<std::ptrdiff_t>(first),
                                     main_.begin() + static_cast<std::ptrdiff_t>(last), key,
                                     [](const FirstUse& entry, const Hash32& k) { return entry.key < k; });
    return it != main_.begin() + static_cast<std::ptrdiff_t>(last) && it->key == key;
}

std::size_t FirstUseIndex::note(std::uint64_t height, std::span<Hash32> keys) {
    std::sort(keys.begin(), keys.end());
    std::vector<FirstUse> added;
    auto in_tail = tail_.cbegin();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && keys[i] == keys[i - 1]) continue;
        in_tail = gallop(in_tail, tail_.cend(), keys[i]);
        const bool known = (in_tail != tail_.cend() && in_tail->key == keys[i]) || contains_in_main(keys[i]);
        if (!known) added.push_back(FirstUse{keys[i], height});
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
    index_main();
}

void FirstUseIndex::forget_above(std::uint64_t height) {
    auto above = [height](const FirstUse& entry) { return entry.height > height; };
    std::erase_if(tail_, above);
    // Most forks are shallow: the array, which holds the older keys, is
    // walked only when it holds a key above the fork.
    if (main_top_ > height) {
        std::erase_if(main_, above);
        main_top_ = height;
        index_main();
    }
}

void FirstUseIndex::clear() {
    main_ = {};
    tail_ = {};
    directory_ = {};
    directory_bits_ = 0;
    main_top_ = 0;
}

std::size_t FirstUseIndex::count_above(std::uint64_t height) const {
    auto above = [height](const FirstUse& entry) { return entry.height > height; };
    return static_cast<std::size_t>(std::count_if(tail_.begin(), tail_.end(), above)) +
           (main_top_ > height ? static_cast<std::size_t>(std::count_if(main_.begin(), main_.end(), above)) : 0);
}

}  // namespace ozra

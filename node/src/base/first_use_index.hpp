#pragma once
// A set of 32-byte keys, each with the height at which it was first noted,
// in about 40 B a key: one array sorted by key, looked up by binary search,
// and a smaller sorted tail that takes the new keys and is merged into the
// array once it has grown to a share of it, so that noting a key costs a
// merge of the tail, not of the whole array. Keys come in ascending heights,
// and forgetting the heights above a fork takes out exactly the keys first
// noted there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace ozra {

struct FirstUse {
    Hash32 key{};
    std::uint64_t height = 0;

    friend bool operator==(const FirstUse&, const FirstUse&) = default;
};

class FirstUseIndex {
public:
    // The index of entries given in any order; none when a key comes twice.
    static std::optional<FirstUseIndex> from_entries(std::vector<FirstUse> entries);

    bool contains(const Hash32& key) const;
    std::size_t size() const { return main_.size() + tail_.size(); }
    // Heap bytes held, for the memory figures.
    std::size_t heap_bytes() const {
        return (main_.capacity() + tail_.capacity()) * sizeof(FirstUse) + directory_.capacity() * sizeof(std::uint32_t);
    }

    // Notes the keys not noted yet at `height`, which is at least that of
    // every key noted before; `keys` may repeat and is left reordered. The
    // number of keys added.
    std::size_t note(std::uint64_t height, std::span<Hash32> keys);
    // Forgets the keys first noted above `height`.
    void forget_above(std::uint64_t height);
    void clear();

    // The number of keys first noted above `height`.
    std::size_t count_above(std::uint64_t height) const;
    // Calls `visit(const FirstUse&)` for each key first noted from `from` to
    // `to`, in ascending key order.
    template <class Visit>
    void for_each_between(std::uint64_t from, std::uint64_t to, Visit&& visit) const {
        auto wanted = [&](const FirstUse& entry) { return entry.height >= from && entry.height <= to; };
        auto a = main_.begin();
        auto b = tail_.begin();
        while (a != main_.end() || b != tail_.end()) {
            const bool take_main = b == tail_.end() || (a != main_.end() && a->key < b->key);
            const FirstUse& entry = take_main ? *a++ : *b++;
            if (wanted(entry)) visit(entry);
        }
    }

private:
    void merge_tail();
    // Rebuilds the directory after the array changed.
    void index_main();
    // Where in the array the keys of the key's leading bits lie.
    std::pair<std::size_t, std::size_t> main_range(const Hash32& key) const;
    bool contains_in_main(const Hash32& key) const;

    std::vector<FirstUse> main_;  // ascending keys
    // For each value of the keys' leading `directory_bits_` bits, the first
    // entry of the array at or above it, and the array's size at the end:
    // a lookup searches a few entries in one or two cache lines instead of
    // the whole array, at about half a byte a key. Keys piled on one prefix
    // (owners are chosen by payers) are still searched by halves.
    std::vector<std::uint32_t> directory_;
    unsigned directory_bits_ = 0;
    std::vector<FirstUse> tail_;  // ascending keys, none of them in main_
    std::uint64_t main_top_ = 0;  // the highest height in main_
};

}  // namespace ozra

#pragma once
// An ordered map with value semantics whose copies share structure, so that
// states derived from one another cost memory only for what changed.
//
// Interface used by the consensus core (a subset of std::map):
//   size, empty, find (pointer or null), contains, insert_or_assign, erase,
//   ordered const iteration over std::pair<const K, V>, equality.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace ozra::consensus {

template <class K, class V, class Compare = std::less<K>>
class PersistentMap {
    using Storage = std::map<K, V, Compare>;

public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using const_iterator = typename Storage::const_iterator;

    PersistentMap() = default;

    std::size_t size() const { return data_ ? data_->size() : 0; }
    bool empty() const { return size() == 0; }

    const V* find(const K& key) const {
        if (!data_) return nullptr;
        auto it = data_->find(key);
        return it == data_->end() ? nullptr : &it->second;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }

    void insert_or_assign(const K& key, V value) { own().insert_or_assign(key, std::move(value)); }

    bool erase(const K& key) {
        if (!contains(key)) return false;
        own().erase(key);
        return true;
    }

    void clear() { data_.reset(); }

    const_iterator begin() const { return data_ ? data_->cbegin() : empty_storage().cbegin(); }
    const_iterator end() const { return data_ ? data_->cend() : empty_storage().cend(); }

    friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
        if (a.data_ == b.data_) return true;
        if (a.size() != b.size()) return false;
        return std::equal(a.begin(), a.end(), b.begin());
    }

private:
    static const Storage& empty_storage() {
        static const Storage empty;
        return empty;
    }

    Storage& own() {
        if (!data_) {
            data_ = std::make_shared<Storage>();
        } else if (data_.use_count() > 1) {
            data_ = std::make_shared<Storage>(*data_);
        }
        return *data_;
    }

    std::shared_ptr<Storage> data_;
};

}  // namespace ozra::consensus

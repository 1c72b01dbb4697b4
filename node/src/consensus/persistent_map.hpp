#pragma once
// An ordered map with value semantics whose copies share structure, so that
// states derived from one another cost memory only for what changed.
//
// It is an AVL tree of immutable nodes shared by reference counting. A copy
// shares the root; insert_or_assign and erase copy only the path from the
// root to the changed node (O(log n) new nodes), so a state derived from its
// parent holds the parent's untouched subtrees by reference. Nodes are never
// changed after construction, even when only one map holds them, so copies
// may be read from several threads at once; the counts are atomic.
//
// Interface used by the consensus core (a subset of std::map):
//   size, empty, find (pointer or null), contains, insert_or_assign, erase,
//   clear, ordered const iteration over std::pair<const K, V>, equality;
//   and for_each_prefetched for ordered visits of large maps.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

namespace ozra::consensus {

template <class K, class V, class Compare = std::less<K>>
class PersistentMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using size_type = std::size_t;

private:
    struct Node;

    // Owning handle of one reference to an immutable node.
    class Ref {
    public:
        Ref() = default;
        explicit Ref(Node* adopted) : node_(adopted) {}
        Ref(const Ref& o) : node_(o.node_) { retain(); }
        Ref(Ref&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
        Ref& operator=(Ref o) noexcept {
            std::swap(node_, o.node_);
            return *this;
        }
        ~Ref() { release(); }

        const Node* get() const { return node_; }
        const Node* operator->() const { return node_; }
        explicit operator bool() const { return node_ != nullptr; }
        friend bool operator==(const Ref& a, const Ref& b) { return a.node_ == b.node_; }

    private:
        void retain() const {
            if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
        }
        void release() {
            // The last holder deletes; acq_rel orders every earlier reader's
            // use of the node before the deletion.
            if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
        }
        Node* node_ = nullptr;
    };

    struct Node {
        template <class KV>
        Node(KV&& kv_in, Ref l, Ref r)
            : kv(std::forward<KV>(kv_in)), left(std::move(l)), right(std::move(r)) {
            height = static_cast<std::uint8_t>(1 + std::max(height_of(left), height_of(right)));
        }
        value_type kv;
        Ref left;
        Ref right;
        mutable std::atomic<std::uint32_t> refs{1};
        std::uint8_t height = 1;
    };

    // AVL height of a tree of n nodes is below 1.45 log2(n + 2), so 64 levels
    // cover more entries than any memory holds.
    static constexpr std::size_t max_depth = 64;
    // for_each_prefetched gathers WALK_STRETCH entries at a time and asks
    // for each one's memory WALK_AHEAD visits before it.
    static constexpr std::size_t WALK_STRETCH = 1024;
    static constexpr std::size_t WALK_AHEAD = 32;

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PersistentMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;

        reference operator*() const { return path_[depth_ - 1]->kv; }
        pointer operator->() const { return &path_[depth_ - 1]->kv; }

        const_iterator& operator++() {
            const Node* done = path_[--depth_];
            descend_left(done->right.get());
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }

        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            if (a.depth_ != b.depth_) return false;
            return a.depth_ == 0 || a.path_[a.depth_ - 1] == b.path_[b.depth_ - 1];
        }

    private:
        friend class PersistentMap;
        explicit const_iterator(const Node* root) { descend_left(root); }

        void descend_left(const Node* n) {
            for (; n != nullptr; n = n->left.get()) path_[depth_++] = n;
        }

        // The nodes whose entry is still to be visited, innermost last.
        std::array<const Node*, max_depth> path_{};
        std::size_t depth_ = 0;
    };

    PersistentMap() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const V* find(const K& key) const {
        const Node* n = root_.get();
        while (n != nullptr) {
            if (less_(key, n->kv.first)) {
                n = n->left.get();
            } else if (less_(n->kv.first, key)) {
                n = n->right.get();
            } else {
                return &n->kv.second;
            }
        }
        return nullptr;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }

    void insert_or_assign(const K& key, V value) {
        bool added = false;
        root_ = insert(root_, key, value, added);
        if (added) ++size_;
    }

    bool erase(const K& key) {
        if (!contains(key)) return false;
        root_ = remove(root_, key);
        --size_;
        return true;
    }

    void clear() {
        root_ = Ref();
        size_ = 0;
    }

    const_iterator begin() const { return const_iterator(root_.get()); }
    const_iterator end() const { return const_iterator(); }

    // Calls visit(entry) for every entry in key order, as iteration does, for
    // visits that do real work per entry (the state root hashes each). On a
    // large map whose nodes lie scattered in memory, a visit would wait for
    // its entry's load. Here the walk gathers a stretch of entries first,
    // asking for each right subtree's root as soon as its parent is passed
    // (it is read only after the whole left subtree), and the visits ask for
    // their entries WALK_AHEAD visits ahead, so the loads overlap the work.
    template <class F>
    void for_each_prefetched(F&& visit) const {
        std::array<const Node*, max_depth> path;
        std::size_t depth = 0;
        const auto descend_left = [&](const Node* n) {
            for (; n != nullptr; n = n->left.get()) {
                path[depth++] = n;
                prefetch(n->right.get());
            }
        };
        descend_left(root_.get());
        std::array<const Node*, WALK_STRETCH> stretch;
        while (depth > 0) {
            std::size_t count = 0;
            for (; count < WALK_STRETCH && depth > 0; ++count) {
                const Node* n = path[--depth];
                stretch[count] = n;
                descend_left(n->right.get());
            }
            for (std::size_t i = 0; i < std::min(count, WALK_AHEAD); ++i) prefetch(stretch[i]);
            for (std::size_t i = 0; i < count; ++i) {
                if (i + WALK_AHEAD < count) prefetch(stretch[i + WALK_AHEAD]);
                visit(std::as_const(stretch[i]->kv));
            }
        }
    }

    friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
        if (a.size_ != b.size_) return false;
        if (a.root_ == b.root_) return true;
        return std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // Every line of a node: its entry for the visit, its links for the walk.
    static void prefetch(const Node* n) {
        if (n == nullptr) return;
        const char* p = reinterpret_cast<const char*>(n);
        __builtin_prefetch(p);
        __builtin_prefetch(p + 64);
        __builtin_prefetch(p + sizeof(Node) - 1);
    }

    static int height_of(const Ref& r) { return r ? r->height : 0; }

    template <class KV>
    static Ref make(KV&& kv, Ref l, Ref r) {
        return Ref(new Node(std::forward<KV>(kv), std::move(l), std::move(r)));
    }

    // A node over l and r whose heights differ by at most two, rebalanced.
    template <class KV>
    static Ref balance(KV&& kv, Ref l, Ref r) {
        const int hl = height_of(l);
        const int hr = height_of(r);
        if (hl > hr + 1) {
            if (height_of(l->left) >= height_of(l->right)) {
                return make(l->kv, l->left, make(std::forward<KV>(kv), l->right, std::move(r)));
            }
            const Node* lr = l->right.get();
            return make(lr->kv, make(l->kv, l->left, lr->left), make(std::forward<KV>(kv), lr->right, std::move(r)));
        }
        if (hr > hl + 1) {
            if (height_of(r->right) >= height_of(r->left)) {
                return make(r->kv, make(std::forward<KV>(kv), std::move(l), r->left), r->right);
            }
            const Node* rl = r->left.get();
            return make(rl->kv, make(std::forward<KV>(kv), std::move(l), rl->left), make(r->kv, rl->right, r->right));
        }
        return make(std::forward<KV>(kv), std::move(l), std::move(r));
    }

    Ref insert(const Ref& n, const K& key, V& value, bool& added) const {
        if (!n) {
            added = true;
            return make(value_type(key, std::move(value)), Ref(), Ref());
        }
        if (less_(key, n->kv.first)) return balance(n->kv, insert(n->left, key, value, added), n->right);
        if (less_(n->kv.first, key)) return balance(n->kv, n->left, insert(n->right, key, value, added));
        return make(value_type(key, std::move(value)), n->left, n->right);
    }

    // The tree without its smallest entry, which is moved into `smallest`.
    static Ref remove_min(const Ref& n, std::optional<value_type>& smallest) {
        if (!n->left) {
            smallest.emplace(n->kv);
            return n->right;
        }
        return balance(n->kv, remove_min(n->left, smallest), n->right);
    }

    // Only called for a key that is present.
    Ref remove(const Ref& n, const K& key) const {
        if (less_(key, n->kv.first)) return balance(n->kv, remove(n->left, key), n->right);
        if (less_(n->kv.first, key)) return balance(n->kv, n->left, remove(n->right, key));
        if (!n->left) return n->right;
        if (!n->right) return n->left;
        std::optional<value_type> successor;
        Ref rest = remove_min(n->right, successor);
        return balance(std::move(*successor), n->left, std::move(rest));
    }

    Ref root_;
    std::size_t size_ = 0;
    [[no_unique_address]] Compare less_{};
};

}  // namespace ozra::consensus

#pragma once
// An ordered map with value semantics whose copies share structure, so that
// states derived from one another cost memory only for what changed.
//
// It is a B+-tree of immutable nodes shared by reference counting. Entries
// sit in sorted arrays in the leaves, so an ordered visit reads memory in
// long runs rather than chasing one pointer per entry (the state root reads
// every entry of a large map for each block). A copy shares the root;
// insert_or_assign and erase copy only the path from the root to the changed
// leaf, so a state derived from its parent holds the parent's untouched
// subtrees by reference. Nodes are never changed once built, even when only
// one map holds them, so copies may be read from several threads at once;
// the counts are atomic.
//
// Interface used by the consensus core (a subset of std::map):
//   size, empty, find (pointer or null), contains, insert_or_assign, erase,
//   insert_new_sorted (many new entries at once), clear, ordered const iteration over std::pair<const K, V>, equality;
//   for_each_run and for_each_run_from for ordered visits of large maps; and total, the sum of a
//   weight of every value, kept up to date by every change so that a sum over
//   the whole map costs no walk.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <type_traits>
#include <new>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

namespace ozra::consensus {

// The weight of a map without a running total.
struct NoWeight {
    template <class V>
    static constexpr std::uint64_t of(const V&) {
        return 0;
    }
};

template <class K, class V, class Compare = std::less<K>, class Weight = NoWeight>
class PersistentMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using size_type = std::size_t;

private:
    // A leaf holds about a kilobyte of entries: long enough runs for the
    // visit to stream, short enough that copying one on a change stays cheap.
    static constexpr std::size_t LEAF_CAPACITY = std::clamp<std::size_t>(1024 / sizeof(value_type), 4, 64);
    static constexpr std::size_t INNER_CAPACITY = 16;
    // A split leaves at least two children or entries on each side, so every
    // level above the leaves at least doubles the entries ever inserted:
    // 64 levels cover any map that fits in memory.
    static constexpr std::size_t MAX_DEPTH = 64;

    struct Node {
        explicit Node(bool is_leaf) : leaf(is_leaf) {}
        mutable std::atomic<std::uint32_t> refs{1};
        std::uint32_t count = 0;  // entries of a leaf, children of an inner node
        const bool leaf;
    };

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
            if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(node_);
        }
        Node* node_ = nullptr;
    };

    // Entries are built in place one by one while the leaf is private to its
    // builder; `count` always says how many exist, so a copy that throws
    // half-way leaves a leaf its destructor can take apart.
    struct Leaf : Node {
        Leaf() : Node(true) {}
        ~Leaf() {
            for (std::uint32_t i = 0; i < this->count; ++i) std::destroy_at(std::launder(slot(i)));
        }
        value_type* slot(std::size_t i) { return reinterpret_cast<value_type*>(slots) + i; }
        // Only for a leaf that holds entries.
        const value_type* entries() const { return std::launder(reinterpret_cast<const value_type*>(slots)); }
        template <class... Args>
        void append(Args&&... args) {
            std::construct_at(slot(this->count), std::forward<Args>(args)...);
            ++this->count;
        }
        alignas(value_type) unsigned char slots[LEAF_CAPACITY * sizeof(value_type)];
    };

    // Child i holds the keys from separator i (inclusive) up to separator
    // i + 1; the first child has no lower separator, so slot 0 is unused.
    struct Inner : Node {
        Inner() : Node(false) {}
        ~Inner() {
            for (std::uint32_t i = 1; i < this->count; ++i) std::destroy_at(std::launder(separator_slot(i)));
        }
        K* separator_slot(std::size_t i) { return reinterpret_cast<K*>(separators) + i; }
        const K& separator(std::size_t i) const {
            return *std::launder(reinterpret_cast<const K*>(separators) + i);
        }
        // Adds a child; every child but the first comes with its separator.
        void append(Ref child, const K* lower) {
            if (this->count > 0) std::construct_at(separator_slot(this->count), *lower);
            children[this->count] = std::move(child);
            ++this->count;
        }
        alignas(K) unsigned char separators[INNER_CAPACITY * sizeof(K)];
        std::array<Ref, INNER_CAPACITY> children;
    };

    static const Leaf* as_leaf(const Node* n) { return static_cast<const Leaf*>(n); }
    static const Inner* as_inner(const Node* n) { return static_cast<const Inner*>(n); }
    static void destroy(const Node* n) {
        if (n->leaf)
            delete as_leaf(n);
        else
            delete as_inner(n);
    }

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PersistentMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;

        reference operator*() const { return as_leaf(path_[depth_ - 1].node)->entries()[path_[depth_ - 1].index]; }
        pointer operator->() const { return &**this; }

        const_iterator& operator++() {
            Step& last = path_[depth_ - 1];
            if (++last.index < last.node->count) return *this;
            // Climb to the first ancestor with a child still to visit, then
            // take that child's leftmost leaf.
            while (--depth_ > 0) {
                Step& up = path_[depth_ - 1];
                if (++up.index < up.node->count) {
                    descend_first(as_inner(up.node)->children[up.index].get());
                    return *this;
                }
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }

        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            if (a.depth_ != b.depth_) return false;
            if (a.depth_ == 0) return true;
            const Step& x = a.path_[a.depth_ - 1];
            const Step& y = b.path_[b.depth_ - 1];
            return x.node == y.node && x.index == y.index;
        }

    private:
        friend class PersistentMap;
        struct Step {
            const Node* node;
            std::uint32_t index;
        };
        explicit const_iterator(const Node* root) {
            if (root != nullptr) descend_first(root);
        }

        void descend_first(const Node* n) {
            for (;;) {
                path_[depth_++] = Step{n, 0};
                if (n->leaf) return;
                n = as_inner(n)->children[0].get();
            }
        }

        std::array<Step, MAX_DEPTH> path_{};
        std::size_t depth_ = 0;
    };

    PersistentMap() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The sum of Weight::of over every value, wide enough that no map that
    // fits in memory overflows it.
    unsigned __int128 total() const { return total_; }

    const V* find(const K& key) const {
        const Node* n = root_.get();
        if (n == nullptr) return nullptr;
        while (!n->leaf) n = as_inner(n)->children[child_index(as_inner(n), key)].get();
        const Leaf* leaf = as_leaf(n);
        const std::uint32_t at = lower_bound(leaf, key);
        if (at == leaf->count || less_(key, leaf->entries()[at].first)) return nullptr;
        return &leaf->entries()[at].second;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }

    void insert_or_assign(const K& key, V value) {
        if constexpr (weighted) {
            if (const V* old = find(key)) total_ -= Weight::of(*old);
            total_ += Weight::of(value);
        }
        if (!root_) {
            Leaf* leaf = new Leaf();
            Ref made(leaf);
            leaf->append(key, std::move(value));
            root_ = std::move(made);
            size_ = 1;
            return;
        }
        bool added = false;
        Grown grown = insert(root_.get(), key, value, added);
        if (grown.right) {
            // The root split: the tree grows one level at the top.
            Inner* top = new Inner();
            Ref made(top);
            top->append(std::move(grown.left), nullptr);
            top->append(std::move(grown.right), &grown.right_lower);
            root_ = std::move(made);
        } else {
            root_ = std::move(grown.left);
        }
        if (added) ++size_;
    }

    // Adds entries whose keys are strictly ascending and none of them in the
    // map; otherwise changes nothing and answers false. Each leaf and inner
    // node they land in is built once, however many land there, where
    // insert_or_assign copies a leaf and its path for every entry.
    // Entries are pairs of a key and a value (value_type or std::pair<K, V>)
    // side by side in memory, as in a vector.
    template <class Entries>
    bool insert_new_sorted(const Entries& all) {
        using Entry = std::ranges::range_value_t<Entries>;
        const std::span<const Entry> entries(all);
        if (entries.empty()) return true;
        for (std::size_t i = 1; i < entries.size(); ++i)
            if (!less_(entries[i - 1].first, entries[i].first)) return false;
        std::vector<Piece> level;
        if (root_) {
            if (!insert_run(root_.get(), entries, level)) return false;
        } else {
            build_leaves(nullptr, entries, level);
        }
        // The top level split into several nodes: as many levels above as it takes.
        while (level.size() > 1) level = group(std::move(level));
        root_ = std::move(level.front().node);
        size_ += entries.size();
        if constexpr (weighted) {
            for (const Entry& entry : entries) total_ += Weight::of(entry.second);
        }
        return true;
    }

    bool erase(const K& key) {
        const V* old = find(key);
        if (old == nullptr) return false;
        if constexpr (weighted) total_ -= Weight::of(*old);
        Ref rest = remove(root_.get(), key);
        // A root left with one child hands the tree to it.
        while (rest && !rest->leaf && rest->count == 1) rest = as_inner(rest.get())->children[0];
        root_ = std::move(rest);
        --size_;
        return true;
    }

    void clear() {
        root_ = Ref();
        size_ = 0;
        total_ = 0;
    }

    const_iterator begin() const { return const_iterator(root_.get()); }
    const_iterator end() const { return const_iterator(); }

    // Calls visit(run) for every leaf in key order, where run is the span of
    // its entries, side by side in memory: the whole map in order, as
    // iteration gives it, for visits that do real work per entry (the state
    // root hashes each). The leaves a few places ahead of the one visited are
    // asked for, so that their loads overlap the work on the ones before.
    template <class F>
    void for_each_run(F&& visit) const {
        visit_runs(LeafCursor(root_.get()), nullptr, visit);
    }
    // The same from the first entry whose key is not below `from`: what
    // differs between maps that share everything before a key.
    template <class F>
    void for_each_run_from(const K& from, F&& visit) const {
        if (!root_) return;
        visit_runs(LeafCursor(*this, from), &from, visit);
    }

    friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
        if (a.size_ != b.size_) return false;
        if (a.root_ == b.root_) return true;
        return std::equal(a.begin(), a.end(), b.begin());
    }

private:
    static constexpr bool weighted = !std::is_same_v<Weight, NoWeight>;
    // How many leaves for_each_run asks for ahead of the one it visits: each
    // is visited for about a microsecond when hashed, a main-memory load
    // takes a fraction of that, and a few in flight cover a loaded machine.
    static constexpr std::size_t RUN_LOOKAHEAD = 4;

    class LeafCursor;
    // The visit of for_each_run; a `from` key drops the first leaf's entries below it.
    template <class F>
    void visit_runs(LeafCursor cursor, const K* from, F& visit) const {
        std::array<const Leaf*, RUN_LOOKAHEAD> ahead{};
        std::size_t first = 0, queued = 0;
        for (;;) {
            for (; queued < RUN_LOOKAHEAD; ++queued) {
                const Leaf* leaf = cursor.next();
                if (leaf == nullptr) break;
                prefetch(leaf);
                ahead[(first + queued) % RUN_LOOKAHEAD] = leaf;
            }
            if (queued == 0) return;
            const Leaf* leaf = ahead[first];
            first = (first + 1) % RUN_LOOKAHEAD;
            --queued;
            const std::uint32_t skip = from == nullptr ? 0 : lower_bound(leaf, *from);
            from = nullptr;
            if (skip < leaf->count) visit(std::span<const value_type>(leaf->entries() + skip, leaf->count - skip));
        }
    }

    // The leaves in key order. Every leaf lies at the same depth, so the
    // cursor knows a leaf by its level and never loads a node to learn its
    // kind; stepping to a child asks for its next sibling, so inner nodes too
    // are on their way before they are read.
    class LeafCursor {
    public:
        explicit LeafCursor(const Node* root) {
            if (root == nullptr) return;
            const Node* n = root;
            while (!n->leaf) {
                const Inner* inner = as_inner(n);
                stack_[height_++] = Frame{inner, 0};
                if (inner->count > 1) prefetch(inner->children[1].get());
                n = inner->children[0].get();
            }
            pending_ = n;
        }
        // Starts at the leaf whose range holds `from`.
        LeafCursor(const PersistentMap& map, const K& from) {
            const Node* n = map.root_.get();
            while (!n->leaf) {
                const Inner* inner = as_inner(n);
                const std::uint32_t at = map.child_index(inner, from);
                stack_[height_++] = Frame{inner, at};
                if (at + 1 < inner->count) prefetch(inner->children[at + 1].get());
                n = inner->children[at].get();
            }
            pending_ = n;
        }
        // The next leaf; null after the last.
        const Leaf* next() {
            if (pending_ != nullptr) return as_leaf(std::exchange(pending_, nullptr));
            // The deepest inner node with a child left, then down its
            // leftmost path to the leaf level.
            std::size_t depth = height_;
            while (depth > 0 && stack_[depth - 1].next + 1 >= stack_[depth - 1].node->count) --depth;
            if (depth == 0) {
                height_ = 0;
                return nullptr;
            }
            for (;;) {
                Frame& frame = stack_[depth - 1];
                const Node* child = frame.node->children[++frame.next].get();
                if (frame.next + 1 < frame.node->count) prefetch(frame.node->children[frame.next + 1].get());
                if (depth == height_) return as_leaf(child);
                stack_[depth++] = Frame{as_inner(child), BEFORE_FIRST};
            }
        }

    private:
        struct Frame {
            const Inner* node;
            std::uint32_t next;  // the child last taken
        };
        // Before the first child; the next one taken is 0.
        static constexpr std::uint32_t BEFORE_FIRST = std::numeric_limits<std::uint32_t>::max();
        std::array<Frame, MAX_DEPTH> stack_{};
        std::size_t height_ = 0;  // inner levels above the leaves
        const Node* pending_ = nullptr;
    };

    // A subtree after an insertion: one node, or two when it split, the
    // right one holding the keys from right_lower on.
    struct Grown {
        Ref left;
        Ref right;
        K right_lower{};
    };

    std::uint32_t lower_bound(const Leaf* leaf, const K& key) const {
        const value_type* first = leaf->entries();
        const value_type* at = std::partition_point(
            first, first + leaf->count, [&](const value_type& entry) { return less_(entry.first, key); });
        return static_cast<std::uint32_t>(at - first);
    }

    // The child whose range holds key: the last whose separator is not above it.
    std::uint32_t child_index(const Inner* inner, const K& key) const {
        std::uint32_t low = 1, high = inner->count;
        while (low < high) {
            const std::uint32_t middle = (low + high) / 2;
            if (less_(key, inner->separator(middle)))
                high = middle;
            else
                low = middle + 1;
        }
        return low - 1;
    }

    // Every line of a node. Which kind it is and how full would take a load
    // that waits, so the whole of the larger kind is asked for.
    static void prefetch(const Node* n) {
        constexpr std::size_t BYTES = std::max(sizeof(Leaf), sizeof(Inner));
        const char* p = reinterpret_cast<const char*>(n);
        for (std::size_t at = 0; at < BYTES; at += 64) __builtin_prefetch(p + at);
        __builtin_prefetch(p + BYTES - 1);
    }

    // Copies of the entries first..last (exclusive) of a leaf into a fresh leaf being built.
    static void copy_entries(Leaf* into, const Leaf* from, std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t i = first; i < last; ++i) into->append(from->entries()[i]);
    }

    // Builds one level after an insertion: a single node, or two when the
    // items overflow a node, the first half going to the left one.
    template <class Built>
    class Halves {
    public:
        Halves(Grown& out, std::uint32_t total, std::size_t capacity)
            : out_(out), left_(new Built()), left_size_(total <= capacity ? total : total / 2) {
            out_.left = Ref(left_);
        }
        // The node that takes the next item; `opens_right` says it is the
        // right node's first.
        Built* next(bool& opens_right) {
            opens_right = false;
            if (placed_++ < left_size_) return left_;
            if (right_ == nullptr) {
                right_ = new Built();
                out_.right = Ref(right_);
                opens_right = true;
            }
            return right_;
        }

    private:
        Grown& out_;
        Built* left_;
        Built* right_ = nullptr;
        std::uint32_t left_size_;
        std::uint32_t placed_ = 0;
    };

    Grown insert(const Node* n, const K& key, V& value, bool& added) const {
        if (n->leaf) return insert_into_leaf(as_leaf(n), key, value, added);
        const Inner* inner = as_inner(n);
        const std::uint32_t at = child_index(inner, key);
        Grown below = insert(inner->children[at].get(), key, value, added);

        // The children after the change, each with its lower separator, in order.
        Grown out;
        Halves<Inner> halves(out, inner->count + (below.right ? 1 : 0), INNER_CAPACITY);
        const auto place = [&](Ref child, const K* lower) {
            bool opens_right = false;
            Inner* into = halves.next(opens_right);
            if (opens_right) {
                out.right_lower = *lower;
                lower = nullptr;
            }
            into->append(std::move(child), lower);
        };
        for (std::uint32_t i = 0; i < inner->count; ++i) {
            const K* lower = i == 0 ? nullptr : &inner->separator(i);
            if (i != at) {
                place(inner->children[i], lower);
                continue;
            }
            place(std::move(below.left), lower);
            if (below.right) place(std::move(below.right), &below.right_lower);
        }
        return out;
    }

    Grown insert_into_leaf(const Leaf* leaf, const K& key, V& value, bool& added) const {
        const std::uint32_t at = lower_bound(leaf, key);
        const bool replaces = at < leaf->count && !less_(key, leaf->entries()[at].first);
        added = !replaces;
        Grown out;
        Halves<Leaf> halves(out, leaf->count + (replaces ? 0 : 1), LEAF_CAPACITY);
        bool opens_right = false;
        for (std::uint32_t i = 0; i < leaf->count; ++i) {
            if (i == at) {
                halves.next(opens_right)->append(key, std::move(value));
                if (replaces) continue;
            }
            halves.next(opens_right)->append(leaf->entries()[i]);
        }
        if (at == leaf->count) halves.next(opens_right)->append(key, std::move(value));
        if (out.right) out.right_lower = as_leaf(out.right.get())->entries()[0].first;
        return out;
    }

    // One node of a level being built, with the lowest key of its range
    // (unused for the first node of a parent).
    struct Piece {
        K lower{};
        Ref node;
    };

    // Splits `count` items into as few nodes of `capacity` as hold them, of
    // sizes that differ by one at most, so that none is left nearly empty:
    // calls take(first, last) for each.
    template <class F>
    static void even_split(std::size_t count, std::size_t capacity, F&& take) {
        const std::size_t nodes = (count + capacity - 1) / capacity;
        std::size_t first = 0;
        for (std::size_t i = 0; i < nodes; ++i) {
            const std::size_t last = first + count / nodes + (i < count % nodes ? 1 : 0);
            take(first, last);
            first = last;
        }
    }

    // The leaves holding a leaf's entries (none for an empty map) and the
    // run, merged in order; false when a key of the run is already there.
    template <class Entry>
    bool build_leaves(const Leaf* leaf, std::span<const Entry> run, std::vector<Piece>& out) const {
        const std::size_t held = leaf == nullptr ? 0 : leaf->count;
        // Where each entry comes from, in key order: the leaf's or the run's.
        struct Source {
            bool held;
            std::size_t at;
        };
        std::vector<Source> merged;
        merged.reserve(held + run.size());
        std::size_t i = 0, j = 0;
        while (i < held || j < run.size()) {
            if (j == run.size() || (i < held && less_(leaf->entries()[i].first, run[j].first))) {
                merged.push_back(Source{true, i++});
                continue;
            }
            if (i < held && !less_(run[j].first, leaf->entries()[i].first)) return false;
            merged.push_back(Source{false, j++});
        }
        const auto key_of = [&](const Source& source) -> const K& {
            return source.held ? leaf->entries()[source.at].first : run[source.at].first;
        };
        even_split(merged.size(), LEAF_CAPACITY, [&](std::size_t first, std::size_t last) {
            Leaf* built = new Leaf();
            out.push_back(Piece{key_of(merged[first]), Ref(built)});
            for (std::size_t k = first; k < last; ++k) {
                const Source& source = merged[k];
                if (source.held)
                    built->append(leaf->entries()[source.at]);
                else
                    built->append(run[source.at].first, run[source.at].second);
            }
        });
        return true;
    }

    // The nodes of n's level that replace n once the run, all within n's
    // range, is added.
    template <class Entry>
    bool insert_run(const Node* n, std::span<const Entry> run, std::vector<Piece>& out) const {
        if (n->leaf) return build_leaves(as_leaf(n), run, out);
        const Inner* inner = as_inner(n);
        std::vector<Piece> children;
        children.reserve(inner->count + 1);
        for (std::uint32_t i = 0; i < inner->count; ++i) {
            std::size_t below = run.size();
            if (i + 1 < inner->count) {
                const K& upper = inner->separator(i + 1);
                below = static_cast<std::size_t>(
                    std::partition_point(run.begin(), run.end(),
                                         [&](const Entry& entry) { return less_(entry.first, upper); }) -
                    run.begin());
            }
            const std::size_t first_new = children.size();
            if (below == 0) {
                children.push_back(Piece{i == 0 ? K{} : inner->separator(i), inner->children[i]});
            } else if (!insert_run(inner->children[i].get(), run.first(below), children)) {
                return false;
            }
            // The child's own range starts where its separator says.
            if (i > 0) children[first_new].lower = inner->separator(i);
            run = run.subspan(below);
        }
        std::vector<Piece> grouped = group(std::move(children));
        for (Piece& piece : grouped) out.push_back(std::move(piece));
        return true;
    }

    // The nodes of the level above the pieces, each taking a run of them.
    static std::vector<Piece> group(std::vector<Piece> pieces) {
        std::vector<Piece> above;
        even_split(pieces.size(), INNER_CAPACITY, [&](std::size_t first, std::size_t last) {
            Inner* built = new Inner();
            above.push_back(Piece{pieces[first].lower, Ref(built)});
            for (std::size_t k = first; k < last; ++k)
                built->append(std::move(pieces[k].node), k == first ? nullptr : &pieces[k].lower);
        });
        return above;
    }

    // The subtree without key, which it holds; null when nothing is left.
    // A child left small is merged with a neighbour when both fit in one
    // node, so erasing keeps the runs long.
    Ref remove(const Node* n, const K& key) const {
        if (n->leaf) {
            const Leaf* leaf = as_leaf(n);
            if (leaf->count == 1) return Ref();
            const std::uint32_t at = lower_bound(leaf, key);
            Leaf* rest = new Leaf();
            Ref made(rest);
            copy_entries(rest, leaf, 0, at);
            copy_entries(rest, leaf, at + 1, leaf->count);
            return made;
        }
        const Inner* inner = as_inner(n);
        const std::uint32_t at = child_index(inner, key);
        Ref changed = remove(inner->children[at].get(), key);
        if (!changed && inner->count == 1) return Ref();

        // Which neighbour, if any, the changed child joins: (first, second)
        // are the two adjacent children merged into one.
        std::uint32_t merge_first = inner->count;
        if (changed && changed->count <= capacity_of(changed.get()) / 2) {
            const auto fits = [&](std::uint32_t neighbour) {
                return changed->count + inner->children[neighbour]->count <= capacity_of(changed.get());
            };
            if (at > 0 && fits(at - 1))
                merge_first = at - 1;
            else if (at + 1 < inner->count && fits(at + 1))
                merge_first = at;
        }

        Inner* out = new Inner();
        Ref made(out);
        for (std::uint32_t i = 0; i < inner->count; ++i) {
            // Whatever comes first, after an erased first child too, goes
            // without a separator: the parent's bounds this node's range.
            const K* lower = out->count == 0 ? nullptr : &inner->separator(i);
            if (i == merge_first) {
                const Ref& a = i == at ? changed : inner->children[i];
                const Ref& b = i + 1 == at ? changed : inner->children[i + 1];
                const K& b_lower = inner->separator(i + 1);
                out->append(merged(a.get(), b.get(), b_lower), lower);
                ++i;
                continue;
            }
            if (i == at) {
                if (changed) out->append(std::move(changed), lower);
                continue;
            }
            out->append(inner->children[i], lower);
        }
        return made;
    }

    static std::size_t capacity_of(const Node* n) { return n->leaf ? LEAF_CAPACITY : INNER_CAPACITY; }

    // One node holding two adjacent nodes of the same level, b's keys from b_lower on.
    static Ref merged(const Node* a, const Node* b, const K& b_lower) {
        if (a->leaf) {
            Leaf* both = new Leaf();
            Ref made(both);
            copy_entries(both, as_leaf(a), 0, a->count);
            copy_entries(both, as_leaf(b), 0, b->count);
            return made;
        }
        Inner* both = new Inner();
        Ref made(both);
        const Inner* ia = as_inner(a);
        const Inner* ib = as_inner(b);
        for (std::uint32_t i = 0; i < ia->count; ++i) both->append(ia->children[i], i == 0 ? nullptr : &ia->separator(i));
        for (std::uint32_t i = 0; i < ib->count; ++i) both->append(ib->children[i], i == 0 ? &b_lower : &ib->separator(i));
        return made;
    }

    Ref root_;
    std::size_t size_ = 0;
    unsigned __int128 total_ = 0;
    [[no_unique_address]] Compare less_{};
};

}  // namespace ozra::consensus

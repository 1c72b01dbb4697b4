#pragma once
// Keys of signatures that verified, so that a transaction, ticket or candidate
// checked in the mempool costs one hash and a lookup when it arrives in a
// block. The cache only ever shortens work: without it the node accepts and
// refuses exactly the same signatures. Failures are never stored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.hpp"

namespace ozra::consensus {

// tagged_hash("OZRA-SIGNATURE-CACHE-v1", key | u32 message length | message | signature).
Hash32 signature_cache_key(const Hash32& public_key, ByteView message, ByteView signature);

// Two generations of keys. A full current generation is retired when the next
// key arrives: it becomes the previous one and the old previous one is dropped,
// so memory stays bounded by two generations. A generation's table grows with
// its keys, so a node that verified few signatures holds little memory.
class SignatureCache {
public:
    static constexpr std::size_t GENERATION_CAPACITY = 262'144;
    static constexpr std::size_t INITIAL_SLOTS = 1'024;

    explicit SignatureCache(std::size_t generation_capacity = GENERATION_CAPACITY);

    bool contains(const Hash32& key) const noexcept;
    // Throws std::bad_alloc when a generation cannot be allocated or grown;
    // the cache is then unchanged.
    void insert(const Hash32& key);

    std::size_t current_size() const noexcept { return current_.size(); }
    std::size_t previous_size() const noexcept { return previous_.size(); }
    // The bytes of both generations' tables.
    std::size_t table_bytes() const noexcept { return (current_.slots() + previous_.slots()) * sizeof(Hash32); }

private:
    // A set of 32-byte hashes with open addressing, at most half full. The
    // keys are SHA-256 outputs, so their first bytes already are a uniform
    // hash. The all-zero value marks an empty slot and is tracked by a flag
    // of its own.
    class KeySet {
    public:
        KeySet() = default;
        // Starts with `initial_slots` and grows by a quarter up to `max_slots`.
        KeySet(std::size_t initial_slots, std::size_t max_slots);

        std::size_t size() const noexcept { return size_; }
        std::size_t slots() const noexcept { return slots_ ? count_ : 0; }
        bool contains(const Hash32& key) const noexcept;
        // Throws std::bad_alloc when the table cannot grow; the set is then unchanged.
        void insert(const Hash32& key);

    private:
        struct Free {
            void operator()(Hash32* slots) const noexcept;
        };
        using Table = std::unique_ptr<Hash32[], Free>;
        static Table allocate(std::size_t slots);
        std::size_t find(const Hash32& key) const noexcept;  // its slot or the empty one where it would go
        void grow();

        Table slots_;
        std::size_t count_ = 0;
        std::size_t max_slots_ = 0;
        std::size_t size_ = 0;  // the keys, the all-zero one included
        std::size_t stored_ = 0;  // the keys in slots
        bool has_zero_ = false;
    };

    std::size_t capacity_;
    std::size_t slots_;
    KeySet current_;
    KeySet previous_;
};

// The process-wide cache behind its mutex, absent until the first successful
// verification. The mutex is held only for a lookup or an insertion, never
// while a signature is checked.
class SharedSignatureCache {
public:
    constexpr explicit SharedSignatureCache(std::size_t generation_capacity = SignatureCache::GENERATION_CAPACITY) noexcept
        : capacity_(generation_capacity) {}

    SharedSignatureCache(const SharedSignatureCache&) = delete;
    SharedSignatureCache& operator=(const SharedSignatureCache&) = delete;

    bool contains(const Hash32& key);
    // Creates the cache on first use. An insertion that cannot allocate is
    // skipped and leaves the cache as it was.
    void insert(const Hash32& key);

private:
    std::mutex mutex_;
    std::optional<SignatureCache> cache_;
    std::size_t capacity_;
};

extern SharedSignatureCache SIGNATURE_CACHE;

}  // namespace ozra::consensus

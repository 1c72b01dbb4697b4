#include "consensus/signature_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "base/sha256.hpp"
#include "consensus/hashing.hpp"

namespace ozra::consensus {
namespace {

constexpr std::string_view CACHE_TAG = "OZRA-SIGNATURE-CACHE-v1";

std::size_t slot_of(const Hash32& key, std::size_t mask) {
    return static_cast<std::size_t>(read_u64_le(key.data())) & mask;
}

bool is_zero(const Hash32& key) {
    for (auto byte : key)
        if (byte != 0) return false;
    return true;
}

}  // namespace

Hash32 signature_cache_key(const Hash32& public_key, ByteView message, ByteView signature) {
    std::uint8_t message_length[4];
    const auto length = static_cast<std::uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) message_length[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    Sha256 hasher;
    put_bytes_to_hasher(hasher, CACHE_TAG);
    hasher.update_u64(public_key.size() + sizeof message_length + message.size() + signature.size());
    hasher.update(public_key).update(message_length, sizeof message_length).update(message).update(signature);
    return hasher.finish();
}

void SignatureCache::KeySet::Free::operator()(Hash32* slots) const noexcept { std::free(slots); }

// calloc leaves untouched pages to the kernel's zero pages, so a generation
// costs memory only as it fills.
SignatureCache::KeySet::KeySet(std::size_t slots)
    : slots_(static_cast<Hash32*>(std::calloc(slots, sizeof(Hash32)))), mask_(slots - 1) {
    if (!slots_) throw std::bad_alloc();
}

bool SignatureCache::KeySet::contains(const Hash32& key) const noexcept {
    if (size_ == 0) return false;
    if (is_zero(key)) return has_zero_;
    for (std::size_t i = slot_of(key, mask_);; i = (i + 1) & mask_) {
        if (slots_[i] == key) return true;
        if (is_zero(slots_[i])) return false;
    }
}

void SignatureCache::KeySet::insert(const Hash32& key) noexcept {
    if (is_zero(key)) {
        if (!has_zero_) ++size_;
        has_zero_ = true;
        return;
    }
    for (std::size_t i = slot_of(key, mask_);; i = (i + 1) & mask_) {
        if (slots_[i] == key) return;
        if (is_zero(slots_[i])) {
            slots_[i] = key;
            ++size_;
            return;
        }
    }
}

// Twice the capacity in slots keeps the table at most half full, since a
// generation never holds more than its capacity (at least one key).
SignatureCache::SignatureCache(std::size_t generation_capacity)
    : capacity_(generation_capacity),
      slots_(std::bit_ceil(std::max<std::size_t>(generation_capacity, 1) * 2)),
      current_(slots_) {}

bool SignatureCache::contains(const Hash32& key) const noexcept {
    return current_.contains(key) || previous_.contains(key);
}

void SignatureCache::insert(const Hash32& key) {
    if (current_.size() >= capacity_) {
        KeySet fresh(slots_);
        previous_ = std::move(current_);
        current_ = std::move(fresh);
    }
    current_.insert(key);
}

bool SharedSignatureCache::contains(const Hash32& key) {
    std::lock_guard lock(mutex_);
    return cache_ && cache_->contains(key);
}

void SharedSignatureCache::insert(const Hash32& key) {
    std::lock_guard lock(mutex_);
    try {
        if (!cache_) cache_.emplace(capacity_);
        cache_->insert(key);
    } catch (const std::bad_alloc&) {
        // The cache only saves work; verification already succeeded.
    }
}

constinit SharedSignatureCache SIGNATURE_CACHE;

}  // namespace ozra::consensus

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

// The key's first eight bytes (a SHA-256 output, uniform already) scaled to a
// table of `count` slots, so that a table of any size works.
std::size_t slot_of(const Hash32& key, std::size_t count) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(read_u64_le(key.data())) * count) >> 64);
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

SignatureCache::KeySet::Table SignatureCache::KeySet::allocate(std::size_t slots) {
    Table table(static_cast<Hash32*>(std::calloc(slots, sizeof(Hash32))));
    if (!table) throw std::bad_alloc();
    return table;
}

// The keys land in slots all over the table, so a table sized for a full
// generation up front would touch a fresh page for almost every key: 4 KiB of
// resident memory per 32-byte key until all of its 16 MiB are resident.
// Growing the table as it fills keeps it between 40 % and half full. It grows
// by a quarter, not twofold: a node's memory then rises in steps of a quarter
// of the table as keys come, not of the whole table at once.
SignatureCache::KeySet::KeySet(std::size_t initial_slots, std::size_t max_slots)
    : slots_(allocate(std::min(initial_slots, max_slots))),
      count_(std::min(initial_slots, max_slots)),
      max_slots_(max_slots) {}

std::size_t SignatureCache::KeySet::find(const Hash32& key) const noexcept {
    std::size_t i = slot_of(key, count_);
    while (!is_zero(slots_[i]) && slots_[i] != key) i = i + 1 == count_ ? 0 : i + 1;
    return i;
}

bool SignatureCache::KeySet::contains(const Hash32& key) const noexcept {
    if (size_ == 0) return false;
    if (is_zero(key)) return has_zero_;
    return slots_[find(key)] == key;
}

void SignatureCache::KeySet::grow() {
    const std::size_t count = std::min(max_slots_, count_ + std::max<std::size_t>(count_ / 4, 1));
    Table table = allocate(count);
    for (std::size_t j = 0; j < count_; ++j) {
        if (is_zero(slots_[j])) continue;
        std::size_t i = slot_of(slots_[j], count);
        while (!is_zero(table[i])) i = i + 1 == count ? 0 : i + 1;
        table[i] = slots_[j];
    }
    slots_ = std::move(table);
    count_ = count;
}

void SignatureCache::KeySet::insert(const Hash32& key) {
    if (is_zero(key)) {
        if (!has_zero_) ++size_;
        has_zero_ = true;
        return;
    }
    if (slots_[find(key)] == key) return;
    if ((stored_ + 1) * 2 > count_ && count_ < max_slots_) grow();
    slots_[find(key)] = key;
    ++stored_;
    ++size_;
}

// The largest table has twice the capacity in slots, so a generation (which
// never holds more than its capacity, at least one key) stays at most half full.
SignatureCache::SignatureCache(std::size_t generation_capacity)
    : capacity_(generation_capacity),
      slots_(std::bit_ceil(std::max<std::size_t>(generation_capacity, 1) * 2)),
      current_(INITIAL_SLOTS, slots_) {}

bool SignatureCache::contains(const Hash32& key) const noexcept {
    return current_.contains(key) || previous_.contains(key);
}

void SignatureCache::insert(const Hash32& key) {
    if (current_.size() >= capacity_) {
        KeySet fresh(INITIAL_SLOTS, slots_);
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

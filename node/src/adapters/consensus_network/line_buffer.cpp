#include "adapters/consensus_network/line_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ozra::adapters::consensus_network {

namespace {

constexpr std::size_t smallest_line_capacity = 256;

std::atomic<std::size_t> mapped_now{0};
std::atomic<std::size_t> mapped_peak{0};

void count_mapped(std::size_t added, std::size_t removed) {
    const std::size_t now = mapped_now.fetch_add(added - removed) + added - removed;
    std::size_t peak = mapped_peak.load(std::memory_order_relaxed);
    while (now > peak && !mapped_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// ThreadSanitizer (GCC 12's run-time) does not intercept mremap: pages moved
// to a new address would take over what it last recorded there, accesses of
// an earlier buffer of another thread, and it would report them as races.
// Built with it, a mapped line grows by a new mapping and a copy instead,
// which it sees; the other builds test the move.
#if defined(__SANITIZE_THREAD__)
constexpr bool sanitizer_misses_mremap = true;
#else
constexpr bool sanitizer_misses_mremap = false;
#endif

char* allocate_line(std::size_t capacity) {
    if (capacity < mapped_line_capacity) {
        auto* bytes = static_cast<char*>(std::malloc(capacity));
        if (!bytes) throw std::bad_alloc();
        return bytes;
    }
    void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    count_mapped(capacity, 0);
    return static_cast<char*>(pages);
}

// What the budget counts of a capacity: only mapped ones. A smaller line
// costs each connection at most half the mapped size, and the connection
// limits bound those; small lines, nearly all of them, then touch no
// counter that other threads share.
std::size_t counted(std::size_t capacity) { return capacity >= mapped_line_capacity ? capacity : 0; }

void free_line(char* bytes, std::size_t capacity) {
    if (!bytes) return;
    if (capacity < mapped_line_capacity)
        std::free(bytes);
    else if (::munmap(bytes, capacity) == 0)
        count_mapped(0, capacity);
}

}  // namespace

std::size_t mapped_line_bytes() { return mapped_now.load(); }
std::size_t mapped_line_bytes_peak() { return mapped_peak.load(); }
void reset_mapped_line_bytes_peak() { mapped_peak.store(mapped_now.load()); }

Grant LineBuffer::append(const char* bytes, std::size_t count) {
    if (share_ && share_->ended()) return Grant::ended;
    const std::size_t needed = size_ + count;
    if (needed > capacity_) {
        // Powers of two: a line of the 8 MiB limit fits a buffer of exactly that.
        const std::size_t grown = std::bit_ceil(std::max(needed, smallest_line_capacity));
        if (share_ && grown >= mapped_line_capacity) {
            // A buffer kept from an earlier line is not in the share yet.
            const Grant grant = share_->charge(counted(grown) - (charged_ ? counted(capacity_) : 0));
            if (grant != Grant::taken) return grant;
            charged_ = true;
        }
        if (capacity_ >= mapped_line_capacity && !sanitizer_misses_mremap) {
            // The pages move as they are: no copy, and no second buffer beside the first.
            void* moved = ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
            if (moved == MAP_FAILED) throw std::bad_alloc();
            count_mapped(grown, capacity_);
            data_ = static_cast<char*>(moved);
        } else {
            char* moved = allocate_line(grown);
            if (size_ != 0) std::memcpy(moved, data_, size_);
            free_line(data_, capacity_);
            data_ = moved;
        }
        capacity_ = grown;
    }
    if (count != 0) std::memcpy(data_ + size_, bytes, count);
    size_ = needed;
    return Grant::taken;
}

void LineBuffer::clear() {
    if (capacity_ > kept_line_capacity) {
        release();
        return;
    }
    size_ = 0;
    if (std::exchange(charged_, false)) share_->release();
}

void LineBuffer::release() {
    free_line(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    if (std::exchange(charged_, false)) share_->release();
}

}  // namespace ozra::adapters::consensus_network

#pragma once
// SQLite's own memory for the store targets, from lists of freed blocks that
// are handed out again. Under AddressSanitizer every fresh allocation is
// memory to fault in and fill, and freed memory waits in quarantine, so a
// target that opens a store several times per input spent most of its time
// there: each new connection reads the schema anew into fresh memory. The
// targets check the readers above SQLite, which keep the sanitizer's full
// watch over their own memory. A block waiting in a list is poisoned, so that
// a reader holding on to SQLite's memory past its release (a column's bytes
// after the statement is reset, say) is still caught until the block is
// handed out again.
//
// The allocator is no reader: libFuzzer's coverage and comparison hooks are
// left out of it (SQLite calls it thousands of times an input), and SQLite
// keeps no memory statistics, which it counted under a global mutex on each
// call.

#include <sanitizer/asan_interface.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace ozra::fuzz {

#define OZRA_NO_COVERAGE __attribute__((no_sanitize("coverage")))

class RecycledSqliteMemory {
public:
    // Call before SQLite's first use (LLVMFuzzerInitialize).
    static bool install() {
        static const sqlite3_mem_methods methods{allocate, release, resize, size_of, round_up, init, shutdown, nullptr};
        return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK &&
               sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    }

private:
    // Each block is a power of two of at least 32 bytes; its first 16 bytes
    // hold its size class, so the memory handed out stays 16-byte aligned.
    static constexpr int HEADER = 16;
    static constexpr int CLASSES = 31;
    struct Free {
        Free* next;
    };

    // The least power of two that holds the bytes and the header, at least 2^5.
    OZRA_NO_COVERAGE static int class_of(int bytes) {
        const auto needed = static_cast<std::uint64_t>(bytes) + HEADER;
        return std::max(5, static_cast<int>(std::bit_width(needed - 1)));
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static Free** lists() {
        static Free* heads[CLASSES] = {};
        return heads;
    }

    OZRA_NO_COVERAGE static void* allocate(int bytes) {
        if (bytes <= 0) return nullptr;
        const int c = class_of(bytes);
        if (c >= CLASSES) return nullptr;
        void* block = nullptr;
        {
            std::lock_guard lock(mutex());
            if (Free* head = lists()[c]) {
                ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<char*>(head) + HEADER, (std::size_t{1} << c) - HEADER);
                lists()[c] = head->next;
                block = head;
            }
        }
        if (!block) block = std::malloc(std::size_t{1} << c);
        if (!block) return nullptr;
        *static_cast<std::int64_t*>(block) = c;
        return static_cast<char*>(block) + HEADER;
    }
    OZRA_NO_COVERAGE static void release(void* memory) {
        if (!memory) return;
        char* block = static_cast<char*>(memory) - HEADER;
        const auto c = static_cast<int>(*reinterpret_cast<std::int64_t*>(block));
        std::lock_guard lock(mutex());
        auto* free = reinterpret_cast<Free*>(block);
        free->next = lists()[c];
        lists()[c] = free;
        // The header stays readable: it holds the list's link, which the leak
        // checker would not follow in poisoned memory.
        ASAN_POISON_MEMORY_REGION(block + HEADER, (std::size_t{1} << c) - HEADER);
    }
    OZRA_NO_COVERAGE static int size_of(void* memory) {
        if (!memory) return 0;
        const auto c = *reinterpret_cast<std::int64_t*>(static_cast<char*>(memory) - HEADER);
        return static_cast<int>((std::int64_t{1} << c) - HEADER);
    }
    OZRA_NO_COVERAGE static void* resize(void* memory, int bytes) {
        if (!memory) return allocate(bytes);
        const int held = size_of(memory);
        if (bytes <= held) return memory;
        void* moved = allocate(bytes);
        if (!moved) return nullptr;
        std::memcpy(moved, memory, static_cast<std::size_t>(held));
        release(memory);
        return moved;
    }
    OZRA_NO_COVERAGE static int round_up(int bytes) {
        const int c = class_of(bytes);
        return c >= CLASSES ? bytes : static_cast<int>((std::int64_t{1} << c) - HEADER);
    }
    static int init(void*) { return SQLITE_OK; }
    static void shutdown(void*) {}
};

// How a store target sets SQLite up before its first use: the recycled
// memory above, and as the target asks, its pages from one buffer of the
// process (slots of a 4,096-byte page and SQLite's header, so no page
// allocation reaches the allocator), no lookaside buffer per connection (a
// target that opens several connections an input), and no mutex (every
// connection lives on the fuzzer's thread).
struct SqliteSetup {
    std::size_t page_slots = 0;
    bool lookaside = true;
    bool one_thread = false;
};

inline bool set_up_sqlite(const SqliteSetup& setup) {
    constexpr int SLOT_BYTES = 4096 + 512;
    if (!RecycledSqliteMemory::install()) return false;
    if (setup.page_slots > 0) {
        static std::vector<unsigned char> pages;
        pages.resize(setup.page_slots * SLOT_BYTES);
        if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, pages.data(), SLOT_BYTES, static_cast<int>(setup.page_slots)) !=
            SQLITE_OK)
            return false;
    }
    if (!setup.lookaside && sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0) != SQLITE_OK) return false;
    return !setup.one_thread || sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) == SQLITE_OK;
}

}  // namespace ozra::fuzz

#undef OZRA_NO_COVERAGE

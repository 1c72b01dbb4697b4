#pragma once
// Finished answers shared by every thread of the process and handed out
// without asking SQLite whether the store changed: that question costs a
// hand-off to the blocking pool and a read transaction, more than the rest of
// a busy explorer request. Instead every write this module makes to a store
// file is counted, and an answer is handed out only while no write has begun
// since the read behind it started.
//
// Writes by other processes are not counted: the node is the store's one
// writer (its data directory lock keeps out any other). The per-thread kept
// answers of store_reader.hpp, which every miss falls back on, still see them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "adapters/consensus_ui_store/store_reader.hpp"

namespace ozra::adapters::consensus_ui_store {

struct WriteCounts;

// Held for the whole of a write to the store at `path`, its commit or the
// removal of the file included; writes may nest.
class StoreWrite {
public:
    explicit StoreWrite(const std::filesystem::path& path);
    ~StoreWrite();
    StoreWrite(const StoreWrite&) = delete;
    StoreWrite& operator=(const StoreWrite&) = delete;

private:
    WriteCounts& counts_;
};

// Taken before a read begins: what its answer may be shared under, or none
// while a write is under way.
std::optional<std::uint64_t> read_epoch(const std::filesystem::path& path);

// Shares the answer of a read that began after `epoch` was taken.
void share_answer(const std::filesystem::path& path, std::string_view key, std::uint64_t epoch,
                  const KeptAnswer& answer);

// The shared answer under `key`, when no write has begun since its read did.
std::shared_ptr<const void> shared_answer(const std::filesystem::path& path, std::string_view key);

// The process keeps at most this many shared answers, holding at most this
// many bytes together; the least recently used goes first.
inline constexpr std::size_t SHARED_ANSWERS = 64;
inline constexpr std::size_t SHARED_ANSWER_BYTES = std::size_t{4} << 20;

}  // namespace ozra::adapters::consensus_ui_store

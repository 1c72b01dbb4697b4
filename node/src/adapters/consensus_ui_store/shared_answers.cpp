/*
 * Keeps a process-wide list of finished answers and, for each store path, the counts that tell
 * whether they still hold. A reader takes an epoch, does its read and offers the result under that
 * epoch; a write moves the epoch on, which outdates what was shared before. Answers are checked
 * both when stored and when handed out. One mutex guards the map and the list, while the counts
 * are atomic, so a write can change them without holding it.
 */
#include "adapters/consensus_ui_store/shared_answers.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ozra::adapters::consensus_ui_store {

// A write raises `writers` before it moves `epoch` on, and a read looks at
// `epoch` before `writers`: a read that overlaps the start of a write either
// sees the write under way or takes an epoch the write has already left.
struct WriteCounts {
    std::atomic<std::uint64_t> writers{0};
    std::atomic<std::uint64_t> epoch{0};
};

namespace {

struct SharedEntry {
    WriteCounts* counts;
    std::string key;
    std::uint64_t epoch;
    KeptAnswer answer;
};

struct Registry {
    std::mutex guard;
    // Never erased: a count must outlive every answer and write that names it.
    std::unordered_map<std::string, std::unique_ptr<WriteCounts>> counts;
    // Most recently used first.
    std::vector<SharedEntry> answers;
    std::size_t answer_bytes = 0;
};

// Never deleted, so the registry stays usable for threads and static destructors still running at
// process exit.
Registry& registry() {
    static Registry* made = new Registry();
    return *made;
}

// The caller must hold the guard. Normalising is purely textual: "a/./b" and "a/b" share one
// count.
WriteCounts& counts_locked(Registry& r, const std::filesystem::path& path) {
    auto& slot = r.counts[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<WriteCounts>();
    return *slot;
}

// Takes the guard itself, so calling it with the guard held would deadlock.
WriteCounts& counts_of(const std::filesystem::path& path) {
    Registry& r = registry();
    std::lock_guard lock(r.guard);
    return counts_locked(r, path);
}

bool current(const WriteCounts& counts, std::uint64_t epoch) {
    return counts.epoch.load() == epoch && counts.writers.load() == 0;
}

}  // namespace

StoreWrite::StoreWrite(const std::filesystem::path& path) : counts_(counts_of(path)) {
    counts_.writers.fetch_add(1);
    counts_.epoch.fetch_add(1);
}

// The epoch stays advanced: an answer made at epoch 7 is still refused after a write has moved it
// to 8 and ended.
StoreWrite::~StoreWrite() { counts_.writers.fetch_sub(1); }

std::optional<std::uint64_t> read_epoch(const std::filesystem::path& path) {
    const WriteCounts& counts = counts_of(path);
    const std::uint64_t epoch = counts.epoch.load();
    if (counts.writers.load() != 0) return std::nullopt;
    return epoch;
}

void share_answer(const std::filesystem::path& path, std::string_view key, std::uint64_t epoch,
                  const KeptAnswer& answer) {
    if (answer.bytes > SHARED_ANSWER_BYTES) return;
    Registry& r = registry();
    std::lock_guard lock(r.guard);
    WriteCounts& counts = counts_locked(r, path);
    // Drops an answer whose read was overtaken by a write.
    if (!current(counts, epoch)) return;
    auto same = [&](const SharedEntry& entry) { return entry.counts == &counts && entry.key == key; };
    if (auto found = std::find_if(r.answers.begin(), r.answers.end(), same); found != r.answers.end()) {
        r.answer_bytes -= found->answer.bytes;
        r.answers.erase(found);
    }
    // Evicts from the back, the least recently used end. With 64 entries one must go even if bytes
    // remain. The size check at the top ensures that an emptied list has room.
    while (!r.answers.empty() &&
           (r.answers.size() >= SHARED_ANSWERS || r.answer_bytes + answer.bytes > SHARED_ANSWER_BYTES)) {
        r.answer_bytes -= r.answers.back().answer.bytes;
        r.answers.pop_back();
    }
    r.answer_bytes += answer.bytes;
    r.answers.insert(r.answers.begin(), SharedEntry{&counts, std::string(key), epoch, answer});
}

std::shared_ptr<const void> shared_answer(const std::filesystem::path& path, std::string_view key) {
    Registry& r = registry();
    std::lock_guard lock(r.guard);
    WriteCounts& counts = counts_locked(r, path);
    auto found = std::find_if(r.answers.begin(), r.answers.end(),
                              [&](const SharedEntry& entry) { return entry.counts == &counts && entry.key == key; });
    if (found == r.answers.end()) return nullptr;
    // Outdated entries are removed when they are next asked for, not when the write happens.
    if (!current(counts, found->epoch)) {
        r.answer_bytes -= found->answer.bytes;
        r.answers.erase(found);
        return nullptr;
    }
    // Moves the hit to the front and keeps the rest in order: A, B, C with a hit on C becomes C,
    // A, B.
    std::rotate(r.answers.begin(), found, found + 1);
    return r.answers.front().answer.value;
}

}  // namespace ozra::adapters::consensus_ui_store

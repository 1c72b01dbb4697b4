#include "consensus/state_root.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "base/sha256.hpp"
#include "consensus/hashing.hpp"
#include "consensus/parallel.hpp"

namespace ozra::consensus {
namespace {

constexpr std::size_t UTXO_ENTRY = 76, TICKET_ENTRY = 120;

void be32(std::uint8_t* p, std::uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
void be64(std::uint8_t* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

void put_utxo(std::uint8_t* e, const OutPoint& outpoint, const Output& output) {
    std::memcpy(e, outpoint.transaction_id.data(), 32);
    be32(e + 32, outpoint.output_index);
    std::memcpy(e + 36, output.owner.data(), 32);
    be64(e + 68, output.value);
}

// The tagged hash of a state's encoding, streamed. The bytes are laid out in
// a buffer, one leaf of the map at a time, and the hasher takes the whole
// blocks that the leaves before it completed: the compression never reads
// the stores just made, which it would have to wait for, and one call per
// leaf keeps the hasher's own cost small beside the blocks. The map's visit
// asks for the next leaves meanwhile. The tag and lengths pass through the
// buffer too, so the hasher takes whole blocks from it in place.
class RootStream {
public:
    RootStream() = default;
    // Continues from a state that `snapshot` gave.
    explicit RootStream(const Sha256& resumed) : hasher_(resumed) {}

    // The tag, the length and the fixed fields, for a state with `outputs` unspent outputs.
    void start(const ConsensusState& state, std::size_t outputs) {
        const std::uint64_t data_size =
            8 * 3 + 4 + UTXO_ENTRY * outputs + 4 + TICKET_ENTRY * state.tracked_tickets.size();
        be64(take(8), tags::STATE.size());
        std::memcpy(take(tags::STATE.size()), tags::STATE.data(), tags::STATE.size());
        be64(take(8), data_size);
        std::uint8_t* p = take(28);
        be64(p, state.height);
        be64(p + 8, state.minted);
        be64(p + 16, state.ledger_blocks);
        be32(p + 24, static_cast<std::uint32_t>(outputs));
    }

    template <class Run>
    void utxo_run(const Run& run) {
        std::uint8_t* e = take(UTXO_ENTRY * run.size());
        const std::size_t ready = static_cast<std::size_t>(e - buffer_);
        for (const auto& [outpoint, output] : run) {
            put_utxo(e, outpoint, output);
            e += UTXO_ENTRY;
        }
        hash_until(ready);
    }

    // One entry, for merges; the caller calls settle() after a run of them.
    void utxo(const OutPoint& outpoint, const Output& output) { put_utxo(take(UTXO_ENTRY), outpoint, output); }
    void settle() { hash_until(fill_); }

    // The hasher as if everything laid out so far had been hashed.
    Sha256 snapshot() const {
        Sha256 copy = hasher_;
        copy.update(buffer_ + hashed_, fill_ - hashed_);
        return copy;
    }

    Hash32 finish_with_tickets(const TicketMap& tickets) {
        be32(take(4), static_cast<std::uint32_t>(tickets.size()));
        tickets.for_each_run([&](const auto run) {
            std::uint8_t* e = take(TICKET_ENTRY * run.size());
            const std::size_t ready = static_cast<std::size_t>(e - buffer_);
            for (const auto& [id, ticket] : run) {
                std::memcpy(e, id.data(), 32);
                be64(e + 32, ticket.start_height);
                be64(e + 40, ticket.budget);
                be64(e + 48, ticket.duration);
                std::memcpy(e + 56, ticket.mining_public_key.data(), 32);
                std::memcpy(e + 88, ticket.lottery_seed.data(), 32);
                e += TICKET_ENTRY;
            }
            hash_until(ready);
        });
        hasher_.update(buffer_ + hashed_, fill_ - hashed_);
        return hasher_.finish();
    }

private:
    // Room for what is not hashed yet (less than a block and one leaf) and
    // the next leaf: a leaf holds at most 64 entries of at most 120 bytes.
    std::uint8_t* take(std::size_t n) {
        if (fill_ + n > sizeof(buffer_)) {
            std::memmove(buffer_, buffer_ + hashed_, fill_ - hashed_);
            fill_ -= hashed_;
            hashed_ = 0;
        }
        std::uint8_t* p = buffer_ + fill_;
        fill_ += n;
        return p;
    }
    // Hashes the whole blocks that lie before `end`.
    void hash_until(std::size_t end) {
        const std::size_t whole = (end - hashed_) & ~std::size_t{63};
        hasher_.update(buffer_ + hashed_, whole);
        hashed_ += whole;
    }

    Sha256 hasher_;
    std::uint8_t buffer_[16384];
    std::size_t fill_ = 0, hashed_ = 0;
};

}  // namespace

Hash32 ConsensusState::state_root() const {
    RootStream stream;
    stream.start(*this, utxos.size());
    utxos.for_each_run([&](const auto run) { stream.utxo_run(run); });
    return stream.finish_with_tickets(tracked_tickets);
}

std::vector<Hash32> state_roots_with_outputs(const ConsensusState& base, std::span<const AddedOutputs> added,
                                             std::size_t workers) {
    // The SHA-256 state at the point where each state's own outputs begin:
    // the same bytes for every state with as many outputs, so one walk of the
    // base per such count serves them all. States that add nothing take the
    // state after the base's last output.
    std::vector<std::optional<Sha256>> resume(added.size());
    std::map<std::size_t, std::vector<std::size_t>> by_count;
    for (std::size_t i = 0; i < added.size(); ++i) by_count[added[i].size()].push_back(i);
    for (auto& group : by_count) {
        // Named, not bound: clang 14 cannot capture a structured binding.
        const std::size_t count = group.first;
        std::vector<std::size_t>& members = group.second;
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            if (added[a].empty() || added[b].empty()) return !added[a].empty() && added[b].empty();
            return added[a].front().first < added[b].front().first;
        });
        RootStream stream;
        stream.start(base, base.utxos.size() + count);
        std::size_t next = 0;
        const auto begins_before = [&](const OutPoint& key) {
            return next < members.size() && !added[members[next]].empty() &&
                   !(key < added[members[next]].front().first);
        };
        base.utxos.for_each_run([&](const auto run) {
            if (next < members.size() && !added[members[next]].empty()) {
                // Laid out entry by entry so that a snapshot can fall between two.
                const OutPoint& last = run.back().first;
                if (begins_before(last)) {
                    for (const auto& [outpoint, output] : run) {
                        while (begins_before(outpoint)) resume[members[next++]] = stream.snapshot();
                        stream.utxo(outpoint, output);
                    }
                    stream.settle();
                    return;
                }
            }
            stream.utxo_run(run);
        });
        while (next < members.size()) resume[members[next++]] = stream.snapshot();
    }

    std::vector<Hash32> roots(added.size());
    run_on_workers(added.size(), workers, [&](std::size_t i) {
        RootStream stream(*resume[i]);
        const AddedOutputs& own = added[i];
        std::size_t j = 0;
        if (!own.empty()) {
            base.utxos.for_each_run_from(own.front().first, [&](const auto run) {
                if (j == own.size()) {
                    stream.utxo_run(run);
                    return;
                }
                for (const auto& [outpoint, output] : run) {
                    for (; j < own.size() && own[j].first < outpoint; ++j) stream.utxo(own[j].first, own[j].second);
                    stream.utxo(outpoint, output);
                }
                stream.settle();
            });
        }
        for (; j < own.size(); ++j) stream.utxo(own[j].first, own[j].second);
        roots[i] = stream.finish_with_tickets(base.tracked_tickets);
    });
    return roots;
}

}  // namespace ozra::consensus

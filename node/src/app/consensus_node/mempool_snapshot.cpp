/*
 * Carries pending entries from the node's pools to the saved file and back. Saving has two steps:
 * copy_pending_entries takes everything it needs from the node, and write_pending_entries then
 * works on that copy alone, cutting it down with fit_snapshot before it is saved. Each rank
 * belongs to the entry at the same position in its list, so a list and its ranks must be cut with
 * the same flags. Restoring hands the lists to the node and keeps two counts, from which
 * restore_line makes its message.
 */
#include "app/consensus_node/mempool_snapshot.hpp"

#include <algorithm>
#include <string>

#include "consensus/json_forms.hpp"
#include "json/json.hpp"

namespace ozra::app::consensus_node {

namespace mempool_file = adapters::consensus_local_state;

// One loop fills both lists, which is what aligns them. Candidates get no ranks, as fit_snapshot
// drops them by position.
PendingEntries copy_pending_entries(const NodeState& node) {
    PendingEntries entries;
    const auto copy = [](const auto& pool, auto& items, std::vector<SavedEntryRank>& ranks) {
        items.reserve(pool.size());
        ranks.reserve(pool.size());
        for (const auto& [id, item] : pool.items()) {
            items.push_back(item);
            ranks.push_back(SavedEntryRank{id, pool.fees().at(id)});
        }
    };
    copy(node.transactions(), entries.snapshot.transactions, entries.transaction_ranks);
    copy(node.tickets(), entries.snapshot.tickets, entries.ticket_ranks);
    entries.snapshot.candidates = node.pending_candidates();
    return entries;
}

namespace {

// The text is built only to be measured and is freed on return, so one element's JSON is held at a
// time.
template <class T>
std::uint64_t json_size(const T& value) {
    std::string text;
    value.serialize(text);
    return text.size();
}

template <class T>
std::vector<std::uint64_t> json_sizes(const std::vector<T>& values) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(values.size());
    for (const T& value : values) sizes.push_back(json_size(value));
    return sizes;
}

// A list's elements are joined by one comma each.
std::uint64_t list_size(const std::vector<std::uint64_t>& sizes, const std::vector<bool>& kept) {
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (!kept[i]) continue;
        total += sizes[i];
        ++count;
    }
    // Kept sizes of 10 and 20 give 30 + 1 = 31. With nothing kept the test avoids subtracting 1
    // from an unsigned 0.
    return total + (count > 0 ? count - 1 : 0);
}

// Compacts in place and keeps the order: A, B, C with B dropped moves C to position 1 and cuts the
// length to 2. The flags must cover every element.
template <class T>
void keep_only(std::vector<T>& values, const std::vector<bool>& kept) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!kept[i]) continue;
        // A self-move would empty the element.
        if (next != i) values[next] = std::move(values[i]);
        ++next;
    }
    values.resize(next);
}

}  // namespace

// Measures each element once, then only flips flags and adjusts sums. The lists stay untouched
// until the end, so the indices held by the flags and the ranking remain valid throughout.
std::size_t fit_snapshot(PendingEntries& entries, std::uint64_t limit) {
    mempool_file::MempoolSnapshot& snapshot = entries.snapshot;
    // The JSON of an empty snapshot accounts for everything around the elements, so that the total
    // is this plus elements and commas.
    const std::uint64_t frame = json::to_json(mempool_file::MempoolSnapshot{}).size();
    const auto tx_sizes = json_sizes(snapshot.transactions);
    const auto ticket_sizes = json_sizes(snapshot.tickets);
    const auto candidate_sizes = json_sizes(snapshot.candidates);
    std::vector<bool> tx_kept(tx_sizes.size(), true);
    std::vector<bool> ticket_kept(ticket_sizes.size(), true);
    std::vector<bool> candidate_kept(candidate_sizes.size(), true);
    const auto total = [&] {
        return frame + list_size(tx_sizes, tx_kept) + list_size(ticket_sizes, ticket_kept) +
               list_size(candidate_sizes, candidate_kept);
    };

    std::size_t left_out = 0;
    // The index is tested before it is decremented, so the body starts at the last candidate and
    // an empty list never enters it.
    for (std::size_t i = candidate_kept.size(); i-- > 0 && total() > limit;) {
        candidate_kept[i] = false;
        ++left_out;
    }
    // Still being over the limit here means that every candidate is already out, so only
    // transactions and tickets are left to remove.
    if (total() > limit) {
        // The flag and the index lead back to the right list, which lets transactions and tickets
        // compete in a single order.
        struct Ranked {
            SavedEntryRank rank;
            bool ticket;
            std::size_t index;
        };
        std::vector<Ranked> ranked;
        for (std::size_t i = 0; i < entries.transaction_ranks.size(); ++i) {
            ranked.push_back({entries.transaction_ranks[i], false, i});
        }
        for (std::size_t i = 0; i < entries.ticket_ranks.size(); ++i) {
            ranked.push_back({entries.ticket_ranks[i], true, i});
        }
        // Ranks by the fee and size recorded in the pool, not by JSON length. A fee of 10 for 100
        // bytes leaves before 30 for 200 bytes, since 10 * 200 is less than 30 * 100.
        std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
            if (pays_less_per_byte(a.rank.fee, b.rank.fee)) return true;
            if (pays_less_per_byte(b.rank.fee, a.rank.fee)) return false;
            return a.rank.id > b.rank.id;
        });
        // The total is kept incrementally: each removal takes the element and
        // its comma (none for the last element of a list).
        std::uint64_t current = total();
        std::size_t tx_count = tx_sizes.size();
        std::size_t ticket_count = ticket_sizes.size();
        for (const Ranked& entry : ranked) {
            if (current <= limit) break;
            std::size_t& count = entry.ticket ? ticket_count : tx_count;
            const std::uint64_t size = entry.ticket ? ticket_sizes[entry.index] : tx_sizes[entry.index];
            (entry.ticket ? ticket_kept : tx_kept)[entry.index] = false;
            // From sizes 10 and 20, counted as 31, removing the 20 takes 21 and leaves 10;
            // removing the 10 then takes no comma and leaves 0. This must run before the count
            // drops.
            current -= size + (count > 1 ? 1 : 0);
            --count;
            ++left_out;
        }
    }
    keep_only(snapshot.transactions, tx_kept);
    keep_only(entries.transaction_ranks, tx_kept);
    keep_only(snapshot.tickets, ticket_kept);
    keep_only(entries.ticket_ranks, ticket_kept);
    keep_only(snapshot.candidates, candidate_kept);
    return left_out;
}

// Owns its entries, as fitting cuts them down. The saved count is read after fitting, so saved and
// left_out add up to the number copied.
Outcome<SavedMempool> write_pending_entries(const std::filesystem::path& path, PendingEntries entries) {
    const std::size_t left_out = fit_snapshot(entries, mempool_file::MEMPOOL_FILE_LIMIT);
    const mempool_file::MempoolSnapshot& snapshot = entries.snapshot;
    OZRA_TRY(mempool_file::save_mempool(path, snapshot));
    return SavedMempool{snapshot.transactions.size() + snapshot.tickets.size() + snapshot.candidates.size(), left_out};
}

RestoredMempool restore_snapshot(NodeState& node, mempool_file::MempoolSnapshot snapshot) {
    // Counted first, because the call below moves the lists away.
    const std::size_t saved = snapshot.transactions.size() + snapshot.tickets.size() + snapshot.candidates.size();
    const std::size_t admitted = node.restore_mempool(std::move(snapshot.transactions), std::move(snapshot.tickets),
                                                      std::move(snapshot.candidates));
    return RestoredMempool{admitted, saved};
}

std::optional<std::string> restore_line(const RestoredMempool& restored) {
    if (restored.saved == 0) return std::nullopt;
    return "mempool: restored " + std::to_string(restored.admitted) + " of " + std::to_string(restored.saved) +
           " saved entries";
}

}  // namespace ozra::app::consensus_node

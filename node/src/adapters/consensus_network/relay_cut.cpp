/*
 * Splits lists of relay items into envelopes that respect both an item limit and the line limit.
 * The three public functions only choose the payload field and its count limit; the shared
 * template measures each item and packs them greedily in their given order.
 */
#include "adapters/consensus_network/relay_cut.hpp"

#include <optional>
#include <string>

#include "adapters/consensus_p2p/line.hpp"

namespace ozra::adapters::consensus_network {

namespace p2p = consensus_p2p;

namespace {

template <class Payload, class Item>
RelayCut cut(std::vector<Item> items, std::vector<Item> Payload::*field, std::size_t max_items) {
    RelayCut out;
    // Measures by really encoding a payload with just these items; none means the encoder refused
    // it.
    auto line_size = [&](std::vector<Item> list) -> std::optional<std::size_t> {
        Payload payload{};
        payload.*field = std::move(list);
        auto line = p2p::encode_line(p2p::Envelope{std::move(payload)});
        if (!line) return std::nullopt;
        return line->size();
    };
    // The line of an envelope is its empty form plus each item's compact JSON,
    // the items separated by commas.
    const std::size_t empty_size = *line_size({});
    std::vector<Item> chunk;
    std::size_t chunk_size = empty_size;
    auto flush = [&] {
        // Keeps an empty input, or one whose items were all dropped, from producing an empty
        // envelope.
        if (chunk.empty()) return;
        Payload payload{};
        payload.*field = std::move(chunk);
        out.envelopes.push_back(std::make_shared<const p2p::Envelope>(p2p::Envelope{std::move(payload)}));
        // A moved-from vector has no guaranteed content, so it is cleared before reuse.
        chunk.clear();
        chunk_size = empty_size;
    };
    for (Item& item : items) {
        std::vector<Item> alone;
        alone.push_back(item);
        const auto single = line_size(std::move(alone));
        if (!single) {
            ++out.dropped;
            continue;
        }
        const std::size_t added = *single - empty_size + (chunk.empty() ? 0 : 1);
        // With an empty form of 40 bytes, a limit of 100 and two items of 30, the first brings the
        // line to 70 and the second would need 31 with its comma, making 101, so the chunk is
        // flushed. The size is then worked out afresh below, because the first item of a new chunk
        // has no comma.
        if (chunk.size() == max_items || chunk_size + added > p2p::P2P_LINE_LIMIT) flush();
        chunk_size += *single - empty_size + (chunk.empty() ? 0 : 1);
        chunk.push_back(std::move(item));
    }
    flush();
    return out;
}

}  // namespace

RelayCut cut_transactions(std::vector<consensus::Transaction> items) {
    return cut(std::move(items), &p2p::Transactions::transactions, p2p::MAX_RELAY_TRANSACTIONS);
}

RelayCut cut_tickets(std::vector<consensus::TicketTransaction> items) {
    return cut(std::move(items), &p2p::Tickets::tickets, p2p::MAX_RELAY_TICKETS);
}

RelayCut cut_candidates(std::vector<consensus::Sidecar> items) {
    return cut(std::move(items), &p2p::Candidates::candidates, p2p::MAX_RELAY_CANDIDATES);
}

std::optional<std::string> dropped_items_line(std::string_view kind, std::size_t dropped) {
    if (dropped == 0) return std::nullopt;
    return "not relaying " + std::to_string(dropped) + " " + std::string(kind) + " too large for one P2P line";
}

}  // namespace ozra::adapters::consensus_network

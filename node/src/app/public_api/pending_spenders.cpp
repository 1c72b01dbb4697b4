/*
 * Turns the node's two pending pools into sorted lists that tell which transactions, tickets and
 * outpoints belong to an address. refresh gathers flat pairs and hands them to Filed::assign; the
 * queries read them back with Filed::of, directly for one address or through merged for several.
 * Returned spans point into the index, so they hold only until the next rebuild.
 */
#include "app/public_api/pending_spenders.hpp"

#include <algorithm>

#include "consensus/hashing.hpp"

namespace ozra::app::public_api {

template <class V>
void PendingSpenderIndex::Filed<V>::assign(std::vector<std::pair<Hash32, V>> pairs) {
    // Pairs sort by address, then value, so repeats become neighbours for unique and each address
    // owns one ascending run. A transaction with two inputs from one address yields the same pair
    // twice and is filed once.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    addresses.clear();
    values.clear();
    addresses.reserve(pairs.size());
    values.reserve(pairs.size());
    for (auto& [address, value] : pairs) {
        addresses.push_back(address);
        values.push_back(value);
    }
}

template <class V>
std::span<const V> PendingSpenderIndex::Filed<V>::of(const Hash32& address) const {
    // Positions in addresses are also positions in values: with addresses A B B C, a lookup of B
    // finds positions 1 and 2 and returns those two values. An unknown address gives an empty
    // span.
    const auto [first, last] = std::equal_range(addresses.begin(), addresses.end(), address);
    return std::span<const V>(values).subspan(static_cast<std::size_t>(first - addresses.begin()),
                                              static_cast<std::size_t>(last - first));
}

bool PendingSpenderIndex::refresh(std::uint64_t revision, const std::map<Hash32, consensus::Transaction>& transactions,
                                  const std::map<Hash32, consensus::TicketTransaction>& tickets) {
    // revision_ is empty before the first build, so the first call rebuilds whatever the revision
    // is, even 0.
    if (revision_ == revision) return false;
    std::vector<std::pair<Hash32, Hash32>> spenders;
    std::vector<std::pair<Hash32, Hash32>> payees;
    std::vector<std::pair<Hash32, Hash32>> ticket_spenders;
    std::vector<std::pair<Hash32, consensus::OutPoint>> reserved;
    std::size_t inputs = 0;
    std::size_t outputs = 0;
    std::size_t ticket_inputs = 0;
    // Counting first lets each list below allocate once.
    for (const auto& [id, tx] : transactions) {
        inputs += tx.inputs.size();
        outputs += tx.outputs.size();
    }
    for (const auto& [id, ticket] : tickets) ticket_inputs += ticket.inputs.size();
    spenders.reserve(inputs);
    payees.reserve(outputs);
    ticket_spenders.reserve(ticket_inputs);
    reserved.reserve(inputs + ticket_inputs);
    for (const auto& [id, tx] : transactions) {
        for (const consensus::Input& input : tx.inputs) {
            const Hash32 address = input.condition.address();
            spenders.emplace_back(address, id);
            reserved.emplace_back(address, input.previous_output);
        }
        for (const consensus::Output& output : tx.outputs) payees.emplace_back(output.owner, id);
    }
    for (const auto& [id, ticket] : tickets) {
        for (const consensus::TicketInput& input : ticket.inputs) {
            // A ticket input carries a public key rather than a condition, so its address is
            // derived from the key.
            const Hash32 address = consensus::key_address(input.public_key);
            ticket_spenders.emplace_back(address, id);
            reserved.emplace_back(address, input.previous_output);
        }
    }
    spenders_.assign(std::move(spenders));
    payees_.assign(std::move(payees));
    ticket_spenders_.assign(std::move(ticket_spenders));
    reserved_.assign(std::move(reserved));
    // Set last, so that if an allocation above throws, the index is not marked as built for this
    // revision.
    revision_ = revision;
    return true;
}

std::span<const Hash32> PendingSpenderIndex::transactions_spending(const Hash32& address) const {
    return spenders_.of(address);
}

std::span<const consensus::OutPoint> PendingSpenderIndex::reserved_from(const Hash32& address) const {
    return reserved_.of(address);
}

std::vector<Hash32> PendingSpenderIndex::merged(const Lists& lists, std::span<const Hash32> addresses,
                                                const Lists* more) {
    std::vector<Hash32> out;
    const auto add = [&](const Lists& from) {
        for (const Hash32& address : addresses) {
            const auto ids = from.of(address);
            out.insert(out.end(), ids.begin(), ids.end());
        }
    };
    add(lists);
    if (more != nullptr) add(*more);
    // One id can turn up under several addresses or in both lists, so repeats are removed after
    // collecting: 3 7 and 1 7 give 1 3 7.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<Hash32> PendingSpenderIndex::transactions_touching(std::span<const Hash32> addresses,
                                                               bool with_payees) const {
    return merged(spenders_, addresses, with_payees ? &payees_ : nullptr);
}

std::vector<Hash32> PendingSpenderIndex::tickets_spending(std::span<const Hash32> addresses) const {
    return merged(ticket_spenders_, addresses);
}

}  // namespace ozra::app::public_api

#include "app/public_api/pending_spenders.hpp"

#include <algorithm>

#include "consensus/hashing.hpp"

namespace ozra::app::public_api {

namespace {

// The pools are walked in id order, so each list grows in ascending order; an
// id is appended once even when several inputs name the same address.
void append_once(std::vector<Hash32>& ids, const Hash32& id) {
    if (ids.empty() || ids.back() != id) ids.push_back(id);
}

}  // namespace

bool PendingSpenderIndex::refresh(std::uint64_t revision, const std::map<Hash32, consensus::Transaction>& transactions,
                                  const std::map<Hash32, consensus::TicketTransaction>& tickets) {
    if (revision_ == revision) return false;
    spenders_.clear();
    payees_.clear();
    ticket_spenders_.clear();
    reserved_.clear();
    for (const auto& [id, tx] : transactions) {
        for (const consensus::Input& input : tx.inputs) {
            const Hash32 address = input.condition.address();
            append_once(spenders_[address], id);
            reserved_[address].push_back(input.previous_output);
        }
        for (const consensus::Output& output : tx.outputs) append_once(payees_[output.owner], id);
    }
    for (const auto& [id, ticket] : tickets) {
        for (const consensus::TicketInput& input : ticket.inputs) {
            const Hash32 address = consensus::key_address(input.public_key);
            append_once(ticket_spenders_[address], id);
            reserved_[address].push_back(input.previous_output);
        }
    }
    for (auto& [address, outpoints] : reserved_) std::sort(outpoints.begin(), outpoints.end());
    revision_ = revision;
    return true;
}

std::span<const Hash32> PendingSpenderIndex::transactions_spending(const Hash32& address) const {
    const auto found = spenders_.find(address);
    if (found == spenders_.end()) return {};
    return found->second;
}

std::span<const consensus::OutPoint> PendingSpenderIndex::reserved_from(const Hash32& address) const {
    const auto found = reserved_.find(address);
    if (found == reserved_.end()) return {};
    return found->second;
}

std::vector<Hash32> PendingSpenderIndex::merged(const Lists& lists, std::span<const Hash32> addresses,
                                                const Lists* more) {
    std::vector<Hash32> out;
    const auto add = [&](const Lists& from) {
        for (const Hash32& address : addresses) {
            const auto found = from.find(address);
            if (found != from.end()) out.insert(out.end(), found->second.begin(), found->second.end());
        }
    };
    add(lists);
    if (more != nullptr) add(*more);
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

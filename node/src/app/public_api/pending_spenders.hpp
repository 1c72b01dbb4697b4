#pragma once
// The pending Ledger transactions and mining tickets by the addresses they
// spend from (and the transactions by the addresses they pay), built once per
// mempool revision. Without it every request of the public wallet routes
// hashed the spend condition of every input of every pending transaction
// under the node mutex: up to 10,000 transactions or 32 MiB per request, for
// any client on the network.
//
// It also files the reserved outpoints by the address that spends them, so
// the balance rule looks an address's outputs up among its own reservations
// instead of the whole reserved set (two per pending transaction). That
// gives the same flags: admission refuses an input whose spend address is not
// the owner of the output it spends ("Ledger input owner mismatch", "ticket
// input owner mismatch"), every pending input spends an output of the tip,
// and an outpoint names one output for good, its id being the hash of the
// transaction that made it.
//
// The index is used under the node mutex only, so it needs no lock of its own.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::app::public_api {

class PendingSpenderIndex {
public:
    // Rebuilds when `revision` differs from the one the index was built for;
    // true when it rebuilt.
    bool refresh(std::uint64_t revision, const std::map<Hash32, consensus::Transaction>& transactions,
                 const std::map<Hash32, consensus::TicketTransaction>& tickets);

    // Ids in ascending order, each once.
    std::span<const Hash32> transactions_spending(const Hash32& address) const;
    // The outpoints that pending transactions and tickets spend from
    // `address`, ascending.
    std::span<const consensus::OutPoint> reserved_from(const Hash32& address) const;
    // Ids of transactions that spend from or pay to any of `addresses`, or
    // spend from them only when `with_payees` is false; ascending, each once.
    std::vector<Hash32> transactions_touching(std::span<const Hash32> addresses, bool with_payees) const;
    // Ids of tickets with an input signed by a key whose address is one of `addresses`.
    std::vector<Hash32> tickets_spending(std::span<const Hash32> addresses) const;

    std::optional<std::uint64_t> revision() const { return revision_; }

private:
    // Values filed by address in two parallel arrays sorted by (address,
    // value): a rebuild sorts three flat lists instead of allocating a node
    // and a vector per address, and a lookup is a binary search. Sorting, not
    // hashing: an output's owner is any 32 bytes its payer chooses.
    template <class V>
    struct Filed {
        std::vector<Hash32> addresses;
        std::vector<V> values;

        // Pairs sorted, repeats dropped, then split.
        void assign(std::vector<std::pair<Hash32, V>> pairs);
        std::span<const V> of(const Hash32& address) const;
    };
    using Lists = Filed<Hash32>;
    static std::vector<Hash32> merged(const Lists& lists, std::span<const Hash32> addresses,
                                      const Lists* more = nullptr);

    std::optional<std::uint64_t> revision_;
    Lists spenders_;
    Lists payees_;
    Lists ticket_spenders_;
    Filed<consensus::OutPoint> reserved_;
};

}  // namespace ozra::app::public_api

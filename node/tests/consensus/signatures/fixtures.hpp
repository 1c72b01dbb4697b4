/*
 * Builds key-locked inputs and fills in their signatures, over outputs that a test has already put
 * in a UtxoMap. The order matters: a transaction's inputs and outputs go in first, then
 * sign_inputs or sign_ticket looks up the spent values and signs the finished object, because the
 * digests are taken at that moment. sorted_by_id puts a batch in ascending id order.
 */
#pragma once
// Small synthetic states and really signed transactions and tickets for the
// batch tests. Keys sign through OpenSSL (support/test_keys.hpp).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "consensus/hashing.hpp"
#include "consensus/outcome_text.hpp"
#include "consensus/signing.hpp"
#include "consensus/types.hpp"
#include "support/test_keys.hpp"

namespace ozra::consensus::signatures_test {

using test_support::TestKey;

// Built on the first call and kept from then on, so signer lists can hold its address.
inline const TestKey& alice() {
    static const TestKey key(std::uint8_t{1});
    return key;
}
inline const TestKey& bob() {
    static const TestKey key(std::uint8_t{2});
    return key;
}
inline const TestKey& carol() {
    static const TestKey key(std::uint8_t{3});
    return key;
}

inline Hash32 address_of(const TestKey& key) { return key_address(key.public_key()); }

// An outpoint of a made-up earlier transaction.
inline OutPoint outpoint(std::uint8_t tag, std::uint32_t index = 0) {
    // Filling the whole id with the tag keeps outpoints apart: tags 0xa1 and 0xa2 give ids that
    // differ in every byte.
    Hash32 id{};
    id.fill(tag);
    return OutPoint{id, index};
}

inline Condition key_condition(const TestKey& key, std::uint8_t scheme = 0) {
    return Condition{KeyRef{scheme, key.public_key()}};
}

// The witness starts without a signature; sign_inputs fills it in.
inline Input key_input(const OutPoint& previous, const TestKey& key, std::uint8_t scheme = 0) {
    return Input{previous, key_condition(key, scheme), Witness{Witness::Key{}}};
}

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

inline const std::string ARITHMETIC = "consensus arithmetic overflow or underflow";

// The values of the outputs that the inputs spend; a missing one counts as 0.
template <class Inputs>
std::vector<std::uint64_t> spent_values(const Inputs& inputs, const UtxoMap& utxos) {
    std::vector<std::uint64_t> values;
    for (const auto& input : inputs) {
        const Output* spent = utxos.find(input.previous_output);
        // Pushing a value for a missing output too keeps values[i] paired with input i, and lets a
        // test sign a transaction whose input does not exist.
        values.push_back(spent ? spent->value : 0);
    }
    return values;
}

// Signs input i with signers[i] over the digest that the spent outputs in `utxos` give.
inline void sign_inputs(Transaction& tx, const UtxoMap& utxos, const std::vector<const TestKey*>& signers) {
    // signers must have an entry for each input, in input order: signers[i] is read without a
    // bounds check.
    const SigningDigests digests = tx.signing_digests(spent_values(tx.inputs, utxos)).value();
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        const Bytes signature = signers[i]->sign(digests.digest(i).value());
        // Key, claim and refund witnesses name their signature alike, so one generic visitor fills
        // whichever the input holds.
        std::visit([&](auto& witness) { witness.signature = signature; }, tx.inputs[i].witness.value);
    }
}

inline void sign_ticket(TicketTransaction& ticket, const UtxoMap& utxos, const std::vector<const TestKey*>& signers) {
    const SigningDigests digests = ticket.signing_digests(spent_values(ticket.inputs, utxos)).value();
    for (std::size_t i = 0; i < ticket.inputs.size(); ++i)
        ticket.inputs[i].signature = signers[i]->sign(digests.digest(i).value());
}

inline std::vector<Transaction> sorted_by_id(std::vector<Transaction> txs) {
    std::sort(txs.begin(), txs.end(),
              [](const Transaction& a, const Transaction& b) { return transaction_id(a) < transaction_id(b); });
    return txs;
}

inline std::vector<TicketTransaction> sorted_by_id(std::vector<TicketTransaction> tickets) {
    std::sort(tickets.begin(), tickets.end(),
              [](const TicketTransaction& a, const TicketTransaction& b) { return a.id() < b.id(); });
    return tickets;
}

}  // namespace ozra::consensus::signatures_test

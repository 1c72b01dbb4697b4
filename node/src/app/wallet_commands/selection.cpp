/*
 * Picks the unspent outputs that pay for a transfer or a ticket, and works out how large either
 * could be. A selection first filters the state's outputs down to unreserved ones owned by a
 * cached key, then checks that their sum fits in 64 bits and covers the amount, and lastly sorts
 * and picks. Plain selection goes largest first to keep the input count low, while the
 * consolidating one also sweeps in small outputs. The picks are copied out while the keyring still
 * holds its read lock, because the working entries are pointers. Nothing is reserved here, so
 * callers pass the outpoints already in use.
 */
#include "app/wallet_commands/selection.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "app/wallet_commands/wallet.hpp"
#include "base/checked_math.hpp"

namespace ozra::app::wallet_commands {

using consensus::ConsensusState;
using consensus::OutPoint;

namespace {

constexpr std::uint64_t UNITS_PER_OZRA = 100'000'000;

// An output the wallet may spend. Its outpoint stays in the state and its key
// in the cache, which the selection holds read-locked until it copies the
// chosen ones out; small entries keep the scan and the sort cheap.
struct Spendable {
    std::uint64_t value = 0;
    const OutPoint* outpoint = nullptr;
    const SigningKey* key = nullptr;
};

std::vector<Spendable> spendable_outputs(const ConsensusState& state, const std::set<OutPoint>& reserved,
                                         const Wallet::KeyMap& keys) {
    std::vector<Spendable> out;
    for (const auto& [outpoint, output] : state.utxos) {
        const auto owner = keys.find(output.owner);
        // An output whose owner is not in the cache is skipped without an error, so it does not
        // count towards the available balance either.
        if (owner == keys.end() || reserved.contains(outpoint)) continue;
        out.push_back(Spendable{output.value, &outpoint, &owner->second});
    }
    return out;
}

bool largest_first(const Spendable& a, const Spendable& b) {
    // The outpoint breaks ties between equal values. Without it, the order of equal entries would
    // be unspecified under std::sort, and the same state could yield different inputs.
    return a.value != b.value ? a.value > b.value : *a.outpoint < *b.outpoint;
}

bool smallest_first(const Spendable& a, const Spendable& b) {
    return a.value != b.value ? a.value < b.value : *a.outpoint < *b.outpoint;
}

// A checked sum over the whole list lets later code add up parts of that list without fear of
// wrapping. An empty list gives 0.
Outcome<std::uint64_t> total_of(const std::vector<Spendable>& outputs) {
    std::uint64_t total = 0;
    for (const Spendable& s : outputs)
        if (!add_into(total, s.value)) return fail("balance overflow");
    return total;
}

std::string over_limit_message(std::string_view label, std::size_t maximum, std::uint64_t held) {
    const std::string m = std::to_string(maximum);
    return std::string(label) + " needs more than " + m + " wallet outputs, the most one can spend. The largest " + m +
           " hold " + amount_text(held) +
           " OZRA: use a smaller amount, or let continuous Ledger mining consolidate small outputs first";
}

}  // namespace

std::string amount_text(std::uint64_t units) {
    std::string text = std::to_string(units / UNITS_PER_OZRA);
    // For 5,000,000 units the rest prints as "5000000", is padded to "05000000" and trimmed to
    // "05", giving "0.05". The rest is below 100,000,000, so it has at most 8 digits and the
    // padding length cannot go negative. It is also not zero, so the trim finds a digit to stop
    // at.
    if (const std::uint64_t rest = units % UNITS_PER_OZRA; rest != 0) {
        std::string digits = std::to_string(rest);
        digits.insert(0, 8 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

std::optional<TransferLimit> TransferLimit::from_values(std::span<const std::uint64_t> values) {
    if (values.empty()) return std::nullopt;
    std::vector<std::uint64_t> sorted(values.begin(), values.end());
    const std::size_t kept = std::min(sorted.size(), MAX_TRANSFER_INPUTS);
    // Just the leading `kept` places need to be in order, since the values after them are not
    // read.
    std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(kept), sorted.end(),
                      std::greater<>());
    TransferLimit limit{kept, 0};
    for (std::size_t i = 0; i < kept; ++i) limit.total = saturating_add(limit.total, sorted[i]);
    return limit;
}

Outcome<InputSelection> Wallet::select_inputs(const ConsensusState& state, const std::set<OutPoint>& reserved,
                                              std::uint64_t amount, std::size_t maximum,
                                              std::string_view label) const {
    const Keyring ring = keyring();
    std::vector<Spendable> outputs = spendable_outputs(state, reserved, ring.keys());
    // Reports an empty wallet before the amount is looked at, so even an amount of 0 fails here.
    if (outputs.empty()) return fail("insufficient available balance");
    const std::uint64_t balance = OZRA_TRY(total_of(outputs));
    if (balance < amount) return fail("insufficient available balance");
    std::sort(outputs.begin(), outputs.end(), largest_first);

    InputSelection selection;
    // The index needs no bound of its own: the balance covers the amount, so the total reaches it
    // before the outputs run out. With outputs 50, 30 and 20 and an amount of 60, the loop takes
    // 50 and 30 and stops at a total of 80.
    for (std::size_t i = 0; selection.total < amount; ++i) {
        // Tested before adding, so a selection of exactly `maximum` inputs that pays the amount
        // still succeeds.
        if (selection.inputs.size() == maximum) return fail(over_limit_message(label, maximum, selection.total));
        selection.inputs.push_back(SelectedInput{*outputs[i].outpoint, *outputs[i].key});
        selection.total += outputs[i].value;  // bounded by the balance
    }
    return selection;
}

Outcome<InputSelection> Wallet::select_consolidating_inputs(const ConsensusState& state,
                                                            const std::set<OutPoint>& reserved,
                                                            std::uint64_t amount) const {
    constexpr std::size_t M = MAX_CONSOLIDATING_INPUTS;
    const Keyring ring = keyring();
    std::vector<Spendable> sorted = spendable_outputs(state, reserved, ring.keys());
    std::sort(sorted.begin(), sorted.end(), smallest_first);
    const std::size_t count = sorted.size();
    const std::uint64_t balance = OZRA_TRY(total_of(sorted));
    if (balance < amount) return fail("insufficient available balance");

    // The largest may stay unspent when the up to 32 just below it pay.
    bool leave_out_largest = false;
    if (count >= 2) {
        std::uint64_t below = 0;  // part of the balance: cannot overflow
        // Walks down from the second largest, adding at most M values. For 1, 2, 3, 10 and an
        // amount of 5 the sum is 6, so the 10 can stay unspent. For an amount of 8 it cannot.
        for (std::size_t i = count - 1; i-- > 0 && count - 1 - i <= M;) below += sorted[i].value;
        leave_out_largest = below >= amount;
    }
    const std::size_t candidates = leave_out_largest ? count - 1 : count;

    std::vector<bool> taken(candidates, false);
    std::vector<std::size_t> chosen;
    std::uint64_t total = 0;
    // Paying comes first and uses the largest candidates, so that as many of the M places as
    // possible remain for small outputs.
    for (std::size_t i = candidates; i-- > 0 && total < amount;) {
        if (chosen.size() == M) return fail("automatic Ledger ticket needs more than " + std::to_string(M) + " inputs");
        if (!add_into(total, sorted[i].value)) return fail("balance overflow");
        taken[i] = true;
        chosen.push_back(i);
    }
    if (total < amount) return fail("insufficient available balance");

    // Fills the free places from the smallest value up. The extra value raises the total and so
    // ends up in the change.
    for (std::size_t i = 0; i < candidates && chosen.size() < M; ++i) {
        if (taken[i]) continue;
        // When the largest is itself a candidate, this stops one short so that some output stays
        // unspent. With 1, 2, 3, 10 and an amount of 8, the 10 pays, 1 and 2 are added, and 3 is
        // left.
        if (!leave_out_largest && chosen.size() + 1 >= candidates) break;
        if (!add_into(total, sorted[i].value)) return fail("balance overflow");
        taken[i] = true;
        chosen.push_back(i);
    }

    std::sort(chosen.begin(), chosen.end(),
              [&](std::size_t a, std::size_t b) { return *sorted[a].outpoint < *sorted[b].outpoint; });
    InputSelection selection;
    selection.total = total;
    for (std::size_t i : chosen) selection.inputs.push_back(SelectedInput{*sorted[i].outpoint, *sorted[i].key});
    return selection;
}

Outcome<std::uint64_t> Wallet::maximum_consolidating_ticket_budget(const ConsensusState& state,
                                                                   const std::set<OutPoint>& reserved,
                                                                   std::uint64_t fee) const {
    std::vector<std::uint64_t> values;
    {
        // The values are copied inside this block so that the cache lock is released before the
        // sorting.
        const Keyring ring = keyring();
        for (const Spendable& s : spendable_outputs(state, reserved, ring.keys())) values.push_back(s.value);
    }
    const std::size_t kept = std::min(values.size(), MAX_CONSOLIDATING_INPUTS);
    std::partial_sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kept), values.end(),
                      std::greater<>());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kept; ++i)
        if (!add_into(sum, values[i])) return fail("balance overflow");
    // A budget of this size plus the fee equals the sum of the largest outputs, up to 32 of them,
    // which is the most a consolidating selection can pay. When the fee uses up the sum, the
    // answer is 0 instead of a wrapped difference.
    return sum > fee ? sum - fee : 0;
}

}  // namespace ozra::app::wallet_commands

/*
 * Computes the page bounds of a wallet's output list, and its balances in a single walk over that
 * list. The page only selects which rows are kept; the sums cover the whole list.
 */
#include "app/public_api/wallet_funds.hpp"

#include <algorithm>
#include <string>

#include "base/checked_math.hpp"

namespace ozra::app::public_api {

// With 2500 outputs, offset 1000 gives [1000, 2000) and truncated, offset 2000 gives [2000, 2500),
// and offset 5000 gives the empty page [2500, 2500).
UtxoPage utxo_page(std::uint64_t offset, std::size_t count) {
    const std::size_t start = offset < count ? static_cast<std::size_t>(offset) : count;
    const std::size_t end = std::min(count, start + UTXO_PAGE_SIZE);
    return UtxoPage{start, end, start + UTXO_PAGE_SIZE < count};
}

Outcome<AddressFunds> address_funds(std::span<const std::pair<consensus::OutPoint, consensus::Output>> owned,
                                    std::span<const consensus::OutPoint> reserved, std::optional<UtxoPage> page) {
    AddressFunds funds;
    funds.utxo_count = owned.size();
    if (page) funds.page.reserve(page->end - page->start);
    auto next_reserved = reserved.begin();
    for (std::size_t j = 0; j < owned.size(); ++j) {
        const auto& [outpoint, output] = owned[j];
        if (!add_into(funds.balance, output.value)) return fail(std::string(BALANCE_OVERFLOW));
        // Out of order: look again from the start.
        if (j > 0 && outpoint < owned[j - 1].first) next_reserved = reserved.begin();
        while (next_reserved != reserved.end() && *next_reserved < outpoint) ++next_reserved;
        // The cursor now stands at the first reservation not below the outpoint, so one comparison
        // settles it. With outputs A, B, C, D worth 5, 7, 2, 1 and B and D reserved, the balance
        // is 15 and the spendable balance 7.
        const bool is_reserved = next_reserved != reserved.end() && *next_reserved == outpoint;
        if (!is_reserved && !add_into(funds.spendable_balance, output.value)) {
            return fail(std::string(BALANCE_OVERFLOW));
        }
        // Reserved outputs are listed too, with their flag set.
        if (page && j >= page->start && j < page->end) funds.page.push_back(explorer::PublicWalletUtxo{outpoint.transaction_id, outpoint.output_index, output.value, is_reserved});
    }
    return funds;
}

}  // namespace ozra::app::public_api

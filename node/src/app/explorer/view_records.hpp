#pragma once
// Rows shared by the explorer's and the public wallet's answers, and the
// statistics window of the summaries.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace ozra::app::explorer {

// One unspent output of a wallet page.
struct PublicWalletUtxo {
    Hash32 transaction_id{};
    std::uint32_t output_index = 0;
    std::uint64_t value = 0;
    // A pending mempool entry spends it.
    bool reserved = false;

    friend bool operator==(const PublicWalletUtxo&, const PublicWalletUtxo&) = default;
};

struct PublicTicketRank {
    std::string address;
    std::uint64_t tickets = 0;
    std::uint64_t active_tickets = 0;
    std::uint64_t weight = 0;
    std::uint64_t locked = 0;

    friend bool operator==(const PublicTicketRank&, const PublicTicketRank&) = default;
};

struct PublicBalanceRank {
    std::string address;
    std::uint64_t amount = 0;
    std::uint64_t outputs = 0;

    friend bool operator==(const PublicBalanceRank&, const PublicBalanceRank&) = default;
};

struct PublicWalletAddressSummary {
    std::string address;
    bool used = false;
    std::uint64_t balance = 0;
    std::uint64_t spendable_balance = 0;
    std::uint64_t utxo_count = 0;

    friend bool operator==(const PublicWalletAddressSummary&, const PublicWalletAddressSummary&) = default;
};

// The span of a mining summary or of the public statistics, counted in
// Heartbeats back from the highest projected one.
enum class PublicStatsWindow : std::uint8_t { hour, day, week, all };

inline constexpr PublicStatsWindow DEFAULT_STATS_WINDOW = PublicStatsWindow::day;

std::string_view window_text(PublicStatsWindow window);
// False for "all", which has no bound.
bool window_bounded(PublicStatsWindow window);
// 60, 1,440, 10,080; 0 for "all".
std::uint64_t window_heartbeats(PublicStatsWindow window);

}  // namespace ozra::app::explorer

#pragma once
// What the wallet's input selections hand back, their limits, and the largest
// transfer the wallet can make.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "consensus/types.hpp"

namespace ozra::app::wallet_commands {

// Most inputs a transfer, an operator's ticket and an automatic ticket spend.
inline constexpr std::size_t MAX_TRANSFER_INPUTS = 3662;
inline constexpr std::size_t MAX_TICKET_INPUTS = 115;
inline constexpr std::size_t MAX_CONSOLIDATING_INPUTS = 32;

struct SelectedInput {
    consensus::OutPoint outpoint;
    adapters::consensus_wallet_store::SigningKey key;
};

struct InputSelection {
    // In the order the rule chose them.
    std::vector<SelectedInput> inputs;
    std::uint64_t total = 0;
};

// The largest single transfer: how many outputs it may spend and what they hold.
struct TransferLimit {
    std::size_t inputs = 0;
    // Saturates at the largest u64.
    std::uint64_t total = 0;

    // None for no values.
    static std::optional<TransferLimit> from_values(std::span<const std::uint64_t> values);

    friend bool operator==(const TransferLimit&, const TransferLimit&) = default;
};

// Base units as whole OZRA: "3", "12.5", "0.00000001".
std::string amount_text(std::uint64_t units);

}  // namespace ozra::app::wallet_commands

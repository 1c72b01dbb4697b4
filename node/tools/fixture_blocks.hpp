#pragma once
// What the chain-making tools share: the fixture's keys, block times and the
// miner's spendable outputs, and signed tickets.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/line_writer.hpp"
#include "consensus/signing.hpp"
#include "consensus/error.hpp"
#include "consensus/types.hpp"
#include "consensus/hashing.hpp"
#include "consensus/network.hpp"
#include "support/test_keys.hpp"

namespace ozra::fixture_tools {

// Each tool names itself in front of its error lines.
extern const char* const TOOL_NAME;

[[noreturn]] inline void die(const std::string& message) {
    print_error_line(std::string(TOOL_NAME) + ": " + message);
    std::exit(1);
}

// Asked anywhere, help wins: an option name must never become the output
// path. Prints the usage when asked.
inline bool asked_for_help(int argc, char** argv, std::string_view usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_line(usage);
            return true;
        }
    }
    return false;
}

template <class T>
T need(consensus::CResult<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().to_string());
    return std::move(r).value();
}

// An Ed25519 key from a fixed seed; the fixture keys are public test keys.
class Key : public test_support::TestKey {
public:
    using TestKey::TestKey;
    Hash32 address() const { return consensus::key_address(public_key()); }
};

// Block h has the timestamp genesis + 60 h, so the target stays at the
// proof-of-work limit.
inline std::uint64_t timestamp_at(std::uint64_t height) {
    return consensus::testnet_params().genesis_timestamp + 60 * height;
}

// Outputs owned by `owner`, largest first, so that purchases and transfers
// always find enough.
inline std::vector<std::pair<consensus::OutPoint, consensus::Output>> owned_outputs(
    const consensus::ConsensusState& state, const Hash32& owner) {
    std::vector<std::pair<consensus::OutPoint, consensus::Output>> out;
    for (const auto& [outpoint, output] : state.utxos) {
        if (output.owner == owner) out.emplace_back(outpoint, output);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.value > b.second.value; });
    return out;
}

// A ticket paid from one output, change back to the payer.
inline consensus::TicketTransaction signed_ticket(const Key& payer,
                                                  const std::pair<consensus::OutPoint, consensus::Output>& input,
                                                  std::uint64_t budget, std::uint64_t duration, std::uint64_t fee,
                                                  const Hash32& mining_key, const Hash32& lottery_seed) {
    consensus::TicketTransaction ticket;
    ticket.inputs.push_back(consensus::TicketInput{input.first, payer.public_key(), {}});
    ticket.budget = budget;
    ticket.duration = duration;
    ticket.mining_public_key = mining_key;
    ticket.lottery_seed = lottery_seed;
    const std::uint64_t change = input.second.value - budget - fee;
    if (change > 0) ticket.change = consensus::Output{payer.address(), change};
    const std::uint64_t values[] = {input.second.value};
    const consensus::SigningDigests digests = need(ticket.signing_digests(values), "ticket digests");
    ticket.inputs[0].signature = payer.sign(need(digests.digest(0), "ticket digest"));
    return ticket;
}

}  // namespace ozra::fixture_tools

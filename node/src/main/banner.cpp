/*
 * Formats the start-up lines from already known addresses and flags, and leaves printing them to
 * the caller.
 */
#include "main/banner.hpp"

namespace ozra::main {

std::vector<std::string> banner_head(const BannerFacts& facts) {
    const std::string http = facts.operator_address.to_string();
    std::string management = "management UI: disabled";
    // The token wins when both flags are set, and local_browser is then ignored.
    if (facts.operator_token) {
        management = "management UI: http://" + http + "/ (operator token)";
    } else if (facts.local_browser) {
        management = "management UI: http://" + http + "/ (local browser, no token)";
    }
    // The order is fixed, and the operator API line is present even when the management UI is
    // disabled.
    return {
        "OZRA node \u00b7 " + std::string(facts.network_display_name),
        "operator API: http://" + http + "/api/status",
        std::move(management),
        "P2P listener: " + facts.p2p_address.to_string(),
    };
}

std::string public_wallet_line(const std::optional<adapters::consensus_network::IpSocketAddress>& address) {
    if (!address) return "public wallet endpoint: disabled";
    return "public wallet endpoint: http://" + address->to_string();
}

}  // namespace ozra::main

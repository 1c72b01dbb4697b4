/*
 * Picks the built-in peer list of a network and parses such a list into addresses. The text is a
 * view that shrinks from the front by one line per pass, so lines are not copied before they are
 * parsed.
 */
#include "main/known_nodes.hpp"

#include <string>

namespace ozra::main {
namespace {

// Generated at configure time from the two lists at the top of node/.
#include "known_nodes_text.inc"

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // For "  a b " the first index is 2 and the last is 4, so 3 characters remain: "a b".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::string_view known_nodes_text(consensus::Network network) {
    return network == consensus::Network::Testnet ? KNOWN_TESTNET_NODES_TXT : KNOWN_NODES_TXT;
}

Outcome<std::vector<adapters::consensus_network::PeerAddress>> known_nodes(std::string_view text) {
    std::vector<adapters::consensus_network::PeerAddress> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without LF takes the rest of the text, and the empty view then ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        out.push_back(OZRA_TRY(adapters::consensus_network::PeerAddress::from_str(line)));
    }
    return out;
}

}  // namespace ozra::main

/*
 * Turns peer list text into flag and value pairs for the node's command line, a list only mainnet
 * uses.
 */
#include "core/bootstrap_peers.hpp"

#include "core/text_trim.hpp"

namespace ozra::desktop {

std::vector<std::string> bootstrap_peer_args(std::string_view list_text) {
    std::vector<std::string> args;
    while (!list_text.empty()) {
        const std::size_t end = list_text.find('\n');
        const std::string_view line = trim(list_text.substr(0, end));
        // A last line without a line feed empties the view; npos + 1 would wrap to 0 and read the
        // same text forever.
        list_text = end == std::string_view::npos ? std::string_view() : list_text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        args.emplace_back("--bootstrap-peer");
        args.emplace_back(line);
    }
    return args;
}

std::vector<std::string> network_args(std::string_view network, std::string_view mainnet_list) {
    if (network == "mainnet") return bootstrap_peer_args(mainnet_list);
    return {"--network", std::string(network)};
}

}  // namespace ozra::desktop

/*
 * Sorts addresses into pages by exact prefix, then decides from the page which commands may run
 * and from page and scheme where a navigation goes.
 */
#include "core/bridge_policy.hpp"

#include <array>
#include <cctype>
#include <string>

namespace ozra::desktop {
namespace {

std::string lower_scheme(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : uri.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return scheme;
}

}  // namespace

Page page_of(std::string_view uri) {
    if (uri.starts_with(LAUNCHER_PREFIX)) return Page::launcher;
    if (uri.starts_with(NODE_URL)) return Page::node;
    return Page::other;
}

Permission command_permission(Page page, std::string_view command) {
    if (command == CMD_OPERATOR_TOKEN) return page == Page::launcher ? Permission::allowed : Permission::refused;
    constexpr std::array node_commands{CMD_SWITCH_NETWORK, CMD_CHECK_UPDATE, CMD_INSTALL_UPDATE, CMD_OPEN_URL};
    for (const auto name : node_commands) {
        if (command == name) return page == Page::node ? Permission::allowed : Permission::refused;
    }
    return Permission::unknown_command;
}

Navigation navigation_for(std::string_view uri) {
    // Tested first because the node's own address is http too and would otherwise open externally.
    if (page_of(uri) != Page::other) return Navigation::allow;
    return may_open_externally(uri) ? Navigation::open_externally : Navigation::block;
}

bool may_open_externally(std::string_view uri) {
    const std::string scheme = lower_scheme(uri);
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace ozra::desktop

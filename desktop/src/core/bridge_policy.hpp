#pragma once
// Which page may call which desktop command, where the window may navigate,
// and which addresses may go to the system's default handler. The launcher
// page gets the token and nothing else; the node's page gets the update and
// network commands and the URL opener; every other page gets nothing.

#include <string_view>

namespace ozra::desktop {

// The launcher page is served from memory on a scheme of its own.
inline constexpr std::string_view LAUNCHER_SCHEME = "ozra-desktop";
inline constexpr std::string_view LAUNCHER_URL = "ozra-desktop://launcher/index.html";
inline constexpr std::string_view LAUNCHER_PREFIX = "ozra-desktop://launcher/";
inline constexpr std::string_view NODE_URL = "http://127.0.0.1:8080/";

inline constexpr std::string_view CMD_OPERATOR_TOKEN = "desktop_operator_token";
inline constexpr std::string_view CMD_SWITCH_NETWORK = "switch_desktop_network";
inline constexpr std::string_view CMD_CHECK_UPDATE = "check_desktop_update";
inline constexpr std::string_view CMD_INSTALL_UPDATE = "install_desktop_update";
// The bridge's open(url).
inline constexpr std::string_view CMD_OPEN_URL = "open_url";

enum class Page { launcher, node, other };

// The page an address (as the web view reports it) belongs to.
Page page_of(std::string_view uri);

enum class Permission { allowed, refused, unknown_command };
Permission command_permission(Page page, std::string_view command);

enum class Navigation { allow, open_externally, block };
// Main-frame navigations stay on the launcher and the node's page; other
// links go to the system's handler when it may open them.
Navigation navigation_for(std::string_view uri);

// http, https and mailto only.
bool may_open_externally(std::string_view uri);

}  // namespace ozra::desktop

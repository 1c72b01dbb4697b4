#pragma once
// The launcher page's files, compiled into the program, and the policy they
// are served with: their own scripts and styles only, no network at all (the
// bridge talks through the web view, not over a connection).

#include <optional>
#include <string_view>

namespace ozra::desktop {

inline constexpr std::string_view LAUNCHER_CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct LauncherAsset {
    std::string_view bytes;
    std::string_view content_type;
};

// By the path within the launcher's origin, such as "/index.html".
std::optional<LauncherAsset> launcher_asset(std::string_view path);

}  // namespace ozra::desktop

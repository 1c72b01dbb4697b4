#pragma once
// A copy of the desktop that the system's package manager installed belongs
// to it: the package manager tracks those files and replaces them on its own
// upgrades, so the self-updater must neither offer nor install anything there.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace ozra::desktop {

// The answer of both update commands for such a copy; the page treats a
// failed check as "no update", so nothing is offered.
inline constexpr std::string_view PACKAGE_MANAGED_COPY =
    "This copy of ozra was installed by the system's package manager and is updated with it "
    "(for example with apt upgrade); the desktop installs no update here.";

// The rule on facts already read: a folder inside /usr (given as an absolute,
// canonical path), outside /usr/local (the administrator's own programs),
// owned by root.
bool package_managed_dir(const std::filesystem::path& canonical_dir, uid_t owner);

// The rule applied to a real install directory; a folder that cannot be
// read counts as the user's own, so the updater's own checks decide.
bool installed_by_package_manager(const std::filesystem::path& install_dir);

}  // namespace ozra::desktop

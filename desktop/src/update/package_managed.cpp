/*
 * Decides from a directory's real location and owner whether the package manager looks after it.
 */
#include "update/package_managed.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace ozra::desktop {
namespace {

// Component by component, so that /usrx or /usr/localx are not taken for /usr or /usr/local.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // The folder contains the path when all its components were matched: "/usr/lib" uses up
    // "/usr", and so does "/usr" itself, while "/opt" does not.
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

}  // namespace

bool package_managed_dir(const std::filesystem::path& canonical_dir, uid_t owner) {
    return owner == 0 && inside(canonical_dir, "/usr") && !inside(canonical_dir, "/usr/local");
}

bool installed_by_package_manager(const std::filesystem::path& install_dir) {
    std::error_code error;
    // Links are resolved first, so a link elsewhere that leads into /usr is judged by its target.
    const auto canonical = std::filesystem::canonical(install_dir, error);
    if (error) return false;
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) return false;
    return package_managed_dir(canonical, st.st_uid);
}

}  // namespace ozra::desktop

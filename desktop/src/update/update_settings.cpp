/*
 * Fills the updater's settings from three build-time macros and the location of the running
 * program.
 */
#include "update/update_settings.hpp"

#include <unistd.h>

namespace ozra::desktop {

UpdateSettings built_in_update_settings() {
    UpdateSettings settings;
    settings.endpoint = OZRA_DESKTOP_UPDATE_ENDPOINT;
    settings.current_version = OZRA_DESKTOP_VERSION;
    settings.public_key = OZRA_DESKTOP_UPDATE_PUBLIC_KEY;
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link cannot be read, the install directory stays empty and no error is reported.
    if (!error) settings.install_dir = program.parent_path();
    return settings;
}

}  // namespace ozra::desktop

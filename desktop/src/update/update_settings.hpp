#pragma once
// What the updater is configured with. The build supplies the endpoint, the
// running version and the public key; tests give their own endpoint, trusted
// authority, key and install directory.

#include <filesystem>
#include <string>

#include "update/archive_unpack.hpp"
#include "update/https_fetch.hpp"
#include "update/install_swap.hpp"

namespace ozra::desktop {

struct UpdateSettings {
    // HTTPS address of the release manifest.
    std::string endpoint;
    std::string current_version;
    // The minisign public key: base64 of the key file, or its key line.
    std::string public_key;
    // Empty: the system's certificate authorities.
    std::string ca_file;
    // The directory holding ozra-desktop and ozra-sidecar; only those two are replaced in it.
    std::filesystem::path install_dir;
    FetchLimits manifest_limits{.max_bytes = 64 * 1024};
    FetchLimits archive_limits{.max_bytes = std::size_t{512} << 20, .total_timeout = std::chrono::seconds(30 * 60)};
    ArchiveLimits unpack_limits;
    // Unset in the program; tests fail an install between two replacements with it.
    AfterReplacing after_replacing;
};

// The build's settings, with the install directory the one holding this
// running program.
UpdateSettings built_in_update_settings();

}  // namespace ozra::desktop

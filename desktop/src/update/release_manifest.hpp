#pragma once
// The release manifest the update endpoint serves:
//   {"version": "0.7.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}
// or with `url` and `signature` at the top level instead of `platforms`.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ozra::desktop {

// This build's platform name in manifests and trusted comments.
std::string_view update_platform();

struct ReleaseManifestEntry {
    std::string version;
    std::string url;
    // The text of the archive's signature file (already base64-decoded).
    std::string signature_file;
};

// The entry for `platform`, or an error naming what is missing or malformed.
Result<ReleaseManifestEntry, std::string> read_release_manifest(std::string_view text, std::string_view platform);

}  // namespace ozra::desktop

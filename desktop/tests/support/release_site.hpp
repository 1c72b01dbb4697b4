#pragma once
// A release site for updater tests: the local HTTPS host, the release key and
// another key, signed releases published on the host, and the updater's
// settings for it around a temporary install directory.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/release_host.hpp"
#include "support/temp_dir.hpp"
#include "update/update_settings.hpp"

namespace ozra::desktop::test {

inline constexpr const char* RUNNING_VERSION = OZRA_DESKTOP_VERSION;

struct Release {
    std::string version = "0.6.39";
    // The trusted comment; by default the one naming this release.
    std::optional<std::string> comment;
    std::optional<std::vector<ArchiveEntry>> entries;  // default: program_entries("new " + version)
    bool legacy = false;
    bool other_key = false;
    // Changes the archive after it was signed.
    std::function<void(ozra::Bytes&)> tamper;
    // Replaces the manifest's archive address (after the signing).
    std::function<std::string(const std::string&)> archive_url;

    Release& with_version(std::string v) { return version = std::move(v), *this; }
    Release& with_comment(std::string c) { return comment = std::move(c), *this; }
    Release& with_entries(std::vector<ArchiveEntry> e) { return entries = std::move(e), *this; }
    Release& signed_legacy(bool l = true) { return legacy = l, *this; }
    Release& signed_with_other_key() { return other_key = true, *this; }
    Release& tampered(std::function<void(ozra::Bytes&)> t) { return tamper = std::move(t), *this; }
    Release& served_at(std::function<std::string(const std::string&)> u) { return archive_url = std::move(u), *this; }
};

using InstalledFiles = std::vector<std::pair<std::string, std::string>>;

class ReleaseSite {
public:
    ReleaseSite();

    ReleaseHost& host() { return host_; }
    // The manifest's address on the host.
    std::string publish(const Release& release);
    // Serves this text as a manifest; its address.
    std::string publish_manifest(const std::string& text);
    // The updater's settings for a manifest, trusting the host's CA and the release key.
    UpdateSettings settings(const std::string& endpoint, const std::filesystem::path& install_dir) const;

private:
    ReleaseHost host_;
    ozra::test::TempDir keys_;
    SigningKey key_;
    SigningKey other_key_;
};

// The programs an install directory holds before an update.
InstalledFiles old_programs();
// Creates the directory with the old programs in it.
void put_old_programs(const std::filesystem::path& install_dir);
// The file names and contents of an install directory, sorted.
InstalledFiles installed_files(const std::filesystem::path& install_dir);

}  // namespace ozra::desktop::test

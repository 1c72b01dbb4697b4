#pragma once
// The release host, the keys and an install directory for updater tests, and
// the publishing of signed releases on the host.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "release_host.hpp"
#include "support/temp_dir.hpp"
#include "update/pending_update.hpp"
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

class UpdateFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // The manifest's address on the host.
    std::string publish(const Release& release);
    // Serves this text as a manifest; its address.
    std::string publish_manifest(const std::string& text);
    UpdateSettings settings(const std::string& endpoint) const;

    std::filesystem::path install_dir() const { return dir_ / "apps" / "ozra"; }
    // What lies beside the install directory: only the directory itself when nothing was left behind.
    std::vector<std::string> beside_install_dir() const;
    // The file names and contents of the install directory.
    std::vector<std::pair<std::string, std::string>> installed() const;
    std::vector<std::pair<std::string, std::string>> old_programs() const;
    std::optional<std::string> pending_version();
    std::string marker() const { return (dir_ / "marker").string(); }

    static ReleaseHost* host_;
    static ozra::test::TempDir* keys_;
    static SigningKey* key_;
    static SigningKey* other_key_;
    ozra::test::TempDir dir_;
    PendingDesktopUpdate pending_;
};

}  // namespace ozra::desktop::test

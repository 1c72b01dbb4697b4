#pragma once
// The release site and an install directory for updater tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/update_service.hpp"
#include "support/release_site.hpp"
#include "support/temp_dir.hpp"
#include "update/pending_update.hpp"
#include "update/update_settings.hpp"

namespace ozra::desktop::test {

class UpdateFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    std::string publish(const Release& release) { return site_->publish(release); }
    std::string publish_manifest(const std::string& text) { return site_->publish_manifest(text); }
    UpdateSettings settings(const std::string& endpoint) const { return site_->settings(endpoint, install_dir()); }

    std::filesystem::path install_dir() const { return dir_ / "apps" / "ozra"; }
    // What lies beside the install directory: only the directory itself when nothing was left behind.
    std::vector<std::string> beside_install_dir() const;
    InstalledFiles installed() const { return installed_files(install_dir()); }
    std::optional<std::string> pending_version();
    std::string marker() const { return (dir_ / "marker").string(); }

    static ReleaseSite* site_;
    static ReleaseHost* host_;
    ozra::test::TempDir dir_;
    PendingDesktopUpdate pending_;
};

// An updater step's error for a failure message, or "(no error)".
inline std::string error_of(const DesktopResult<bool>& result) { return result ? "(no error)" : result.error(); }

}  // namespace ozra::desktop::test

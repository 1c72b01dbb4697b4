/*
 * Shares one release site across a suite, while each test gets its own directory filled with the
 * old programs.
 */
#include "update_fixture.hpp"

#include <algorithm>

namespace ozra::desktop::test {

ReleaseSite* UpdateFixture::site_ = nullptr;
ReleaseHost* UpdateFixture::host_ = nullptr;

void UpdateFixture::SetUpTestSuite() {
    site_ = new ReleaseSite();
    host_ = &site_->host();
}

void UpdateFixture::TearDownTestSuite() {
    // `host_` points to the host that the site hands out, so it is cleared before the site goes.
    host_ = nullptr;
    delete site_;
}

void UpdateFixture::SetUp() { put_old_programs(install_dir()); }

std::vector<std::string> UpdateFixture::beside_install_dir() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(install_dir().parent_path())) {
        names.push_back(e.path().filename().string());
    }
    // Also looks one level up, where only "apps" and "marker" are expected.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        if (e.path().filename() != "apps" && e.path().filename() != "marker")
            names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> UpdateFixture::pending_version() {
    auto version = pending_.with_slot([](std::optional<ReleaseUpdate>& slot) {
        return slot ? std::optional<std::string>(slot->version) : std::nullopt;
    });
    // An empty slot is a valid answer; failing to reach the slot fails the test.
    EXPECT_TRUE(version);
    return version ? *version : std::nullopt;
}

}  // namespace ozra::desktop::test
